import { APP_VERSION, PRODUCT_NAME, WEB_SITE_URL } from '../lib/constants';
import { usePageView } from '../pageView';

interface FooterProps {
  newVersionUrl: string;
  onOpenFeedback: () => void;
}

export function Footer({ newVersionUrl, onOpenFeedback }: FooterProps) {
  const { t } = usePageView();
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
