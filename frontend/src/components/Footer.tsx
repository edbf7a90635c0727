import type { Translate } from '../i18n/text';
import { APP_VERSION, PRODUCT_NAME, WEB_SITE_URL } from '../lib/constants';

interface FooterProps {
  t: Translate;
  newVersionUrl: string;
  onOpenFeedback: () => void;
}

export function Footer({ t, newVersionUrl, onOpenFeedback }: FooterProps) {
  return (
    <footer className="footer">
      <a href={WEB_SITE_URL} target="_blank" rel="noopener noreferrer">
        {PRODUCT_NAME} v{APP_VERSION}
      </a>
      <span className="separator" aria-hidden="true">
        |
      </span>
      <button type="button" className="button link" onClick={onOpenFeedback}>
        {t('footer.submitFeedback')}
      </button>
      {newVersionUrl && (
        <>
          <span className="separator" aria-hidden="true">
            |
          </span>
          <a className="new-version" href={newVersionUrl} target="_blank" rel="noopener noreferrer">
            {t('footer.newVersion')}
          </a>
        </>
      )}
    </footer>
  );
}
