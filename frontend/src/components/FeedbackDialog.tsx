import { useId, useState } from 'react';
import { X } from 'lucide-react';
import { sendFeedback } from '../lib/api';
import { usePageView } from '../pageView';
import { Modal } from './Modal';

interface FeedbackDialogProps {
  onClose: () => void;
}

export function FeedbackDialog({ onClose }: FeedbackDialogProps) {
  const { t } = usePageView();
  const titleId = useId();
  const emailId = useId();
  const messageId = useId();
  const [email, setEmail] = useState('');
  const [message, setMessage] = useState('');

  return (
    <Modal titleId={titleId} onClose={onClose} className="feedback-dialog">
      <form
        onSubmit={(event) => {
          event.preventDefault();
          if (message.trim() === '') return;
          onClose();
          sendFeedback(email, message);
        }}
      >
        <div className="modal-header">
          <h2 id={titleId}>{t('feedback.title')}</h2>
          <button
            type="button"
            className="icon-button"
            aria-label={t('feedback.close')}
            title={t('feedback.close')}
            onClick={onClose}
          >
            <X size={18} aria-hidden="true" />
          </button>
        </div>
        <div className="modal-body">
          <label className="field" htmlFor={emailId}>
            {t('feedback.email')}
          </label>
          <input
            id={emailId}
            type="email"
            className="input"
            value={email}
            autoComplete="email"
            onChange={(e) => setEmail(e.target.value)}
          />
          <label className="field" htmlFor={messageId}>
            {t('feedback.question')}
          </label>
          <textarea
            id={messageId}
            className="input textarea"
            rows={7}
            required
            data-autofocus
            placeholder={t('feedback.placeholder')}
            value={message}
            onChange={(e) => setMessage(e.target.value)}
          />
        </div>
        <div className="modal-footer">
          <button type="button" className="button secondary" onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="submit" className="button primary" disabled={message.trim() === ''}>
            {t('feedback.send')}
          </button>
        </div>
      </form>
    </Modal>
  );
}
