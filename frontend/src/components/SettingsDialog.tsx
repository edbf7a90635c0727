import { useEffect, useId, useState } from 'react';
import { Plus, X } from 'lucide-react';
import type { MessageKey } from '../i18n/messages';
import type { Translate } from '../i18n/text';
import { saveConfig } from '../lib/api';
import { probeUrlFault, type ProbeUrlProblem } from '../lib/probeUrl';
import type { Config } from '../lib/types';
import {
  MAX_MONITOR_INTERVAL,
  MAX_NOTIFY_MIN_SEC,
  MIN_MONITOR_INTERVAL,
  parseMonitorInterval,
  parseNotifyMinSec,
} from '../lib/validation';
import { usePageView } from '../pageView';
import { Modal } from './Modal';

interface SettingsDialogProps {
  config: Config | null;
  onLoadConfig: () => Promise<void>;
  onSaved: (config: Config) => void;
  onClose: () => void;
}

interface FormState {
  urls: string[];
  interval: string;
  resolveExternal: boolean;
  language: 'en' | 'de';
  notifications: boolean;
  notifyMinSec: string;
}

function formOf(config: Config): FormState {
  return {
    urls: [...(config.ProbeURLs ?? [])],
    interval: String(config.MonitorInterval),
    resolveExternal: config.ResolveExternalInfo,
    language: config.Language === 'de' ? 'de' : 'en',
    notifications: config.Notifications ?? true,
    notifyMinSec: String(config.NotifyMinSec ?? 30),
  };
}

const PROBLEM_TEXT: Record<ProbeUrlProblem, MessageKey> = {
  empty: 'settings.urlEmpty',
  space: 'settings.urlSpace',
  control: 'settings.urlControl',
  'non-ascii': 'settings.urlNonAscii',
  backslash: 'settings.urlBackslash',
  scheme: 'settings.urlScheme',
  'scheme-case': 'settings.urlSchemeCase',
  'no-host': 'settings.urlNoHost',
  'ipv6-open': 'settings.urlIpv6Open',
  ipv6: 'settings.urlIpv6',
  host: 'settings.urlHost',
  port: 'settings.urlPort',
  percent: 'settings.urlPercent',
  character: 'settings.urlCharacter',
};

/**
 * Why the program could not probe `url` once it is trimmed (the program's
 * own rule), or null when it can. A stored URL from before is marked the
 * same way.
 */
function urlProblem(t: Translate, url: string): string | null {
  const fault = probeUrlFault(url.trim());
  return fault ? t(PROBLEM_TEXT[fault.problem], { part: fault.part ?? '' }) : null;
}

function UrlError({ id, t, reason }: { id: string; t: Translate; reason: string }) {
  return (
    <p id={id} className="field-error">
      <span>{t('settings.invalidUrl')}</span> <span>{reason}</span>
    </p>
  );
}

const BEFORE_CONFIG: FormState = {
  urls: [],
  interval: String(MIN_MONITOR_INTERVAL),
  resolveExternal: true,
  language: 'en',
  notifications: true,
  notifyMinSec: '30',
};

export function SettingsDialog({ config, onLoadConfig, onSaved, onClose }: SettingsDialogProps) {
  const { t } = usePageView();
  const titleId = useId();
  const ids = {
    interval: useId(),
    resolve: useId(),
    language: useId(),
    add: useId(),
    notifications: useId(),
    notifyMinSec: useId(),
  };
  const [form, setForm] = useState<FormState | null>(config ? formOf(config) : null);
  const [newUrl, setNewUrl] = useState('');
  const [saving, setSaving] = useState(false);
  // Why the last save failed (the text shown), until the form changes.
  const [saveError, setSaveError] = useState<string | null>(null);

  // Opened before the configuration was read: read it now (once, on opening).
  const [initialConfig] = useState(config);
  useEffect(() => {
    if (!initialConfig) void onLoadConfig();
  }, [initialConfig, onLoadConfig]);
  useEffect(() => {
    if (config && !form) setForm(formOf(config));
  }, [config, form]);

  const loaded = form !== null;
  const shown = form ?? BEFORE_CONFIG;
  const interval = parseMonitorInterval(shown.interval);
  const notifyMinSec = parseNotifyMinSec(shown.notifyMinSec);
  const urlsValid = shown.urls.every((url) => urlProblem(t, url) === null);
  const canSave = loaded && shown.urls.length > 0 && urlsValid && interval !== null && notifyMinSec !== null && !saving;
  const newUrlProblem = newUrl.trim() === '' ? null : urlProblem(t, newUrl);
  const canAdd = loaded && newUrl.trim() !== '' && newUrlProblem === null;

  // A save error is about what was sent: it goes once the form changes.
  const update = (change: Partial<FormState>) => {
    setSaveError(null);
    setForm((f) => (f ? { ...f, ...change } : f));
  };
  const close = () => {
    if (!saving) onClose();
  };
  const addUrl = () => {
    if (!canAdd) return;
    update({ urls: [...shown.urls, newUrl.trim()] });
    setNewUrl('');
  };

  const save = async () => {
    if (!canSave || interval === null || notifyMinSec === null) return;
    const sent: Config = {
      ProbeURLs: shown.urls.map((u) => u.trim()),
      MonitorInterval: interval,
      ResolveExternalInfo: shown.resolveExternal,
      Language: shown.language,
      Notifications: shown.notifications,
      NotifyMinSec: notifyMinSec,
      // Settings this form does not show are sent back as they were: a save
      // sets every setting, and one left out would be cleared.
      ...(config?.MetricsTextfile !== undefined ? { MetricsTextfile: config.MetricsTextfile } : {}),
      ...(config?.MetricsNetworkNames !== undefined ? { MetricsNetworkNames: config.MetricsNetworkNames } : {}),
    };
    setSaving(true);
    setSaveError(null);
    const result = await saveConfig(sent);
    setSaving(false);
    if (result.ok) onSaved(sent);
    else
      setSaveError(result.message ? t('settings.saveRefused', { message: result.message }) : t('settings.saveError'));
  };

  const intervalTooLong =
    Number.isInteger(Number(shown.interval.trim())) && Number(shown.interval.trim()) > MAX_MONITOR_INTERVAL;
  const errorLine = !loaded
    ? ''
    : interval === null
      ? intervalTooLong
        ? t('settings.intervalMaximum', { maximum: MAX_MONITOR_INTERVAL })
        : t('settings.intervalError', { minimum: MIN_MONITOR_INTERVAL })
      : shown.urls.length === 0
        ? t('settings.needProbe')
        : notifyMinSec === null
          ? t('settings.notifyMinSecError', { maximum: MAX_NOTIFY_MIN_SEC })
          : (saveError ?? '');
  const disabled = !loaded || saving;

  return (
    <Modal titleId={titleId} onClose={close} closable={!saving} className="settings-dialog">
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <div className="modal-header">
          <h2 id={titleId}>{t('settings.title')}</h2>
          <button
            type="button"
            className="icon-button"
            aria-label={t('settings.close')}
            title={t('settings.close')}
            onClick={close}
            disabled={saving}
          >
            <X size={18} aria-hidden="true" />
          </button>
        </div>

        <div className="modal-body">
          <section className="settings-section">
            <h3>{t('settings.probes')}</h3>
            <p className="hint">{t('settings.probesDescription')}</p>
            <ul className="probe-list">
              {shown.urls.map((url, index) => {
                const problem = urlProblem(t, url);
                const valid = problem === null;
                const errorId = `${titleId}-url-${index}`;
                return (
                  <li key={index}>
                    <div className="probe-row">
                      <input
                        type="url"
                        className={valid ? 'input' : 'input invalid'}
                        value={url}
                        disabled={disabled}
                        aria-label={`${t('settings.probes')} ${index + 1}`}
                        aria-invalid={!valid}
                        aria-describedby={valid ? undefined : errorId}
                        onChange={(event) => {
                          const urls = [...shown.urls];
                          urls[index] = event.target.value;
                          update({ urls });
                        }}
                      />
                      {shown.urls.length > 1 && (
                        <button
                          type="button"
                          className="icon-button"
                          aria-label={t('settings.removeProbe')}
                          title={t('settings.removeProbe')}
                          disabled={disabled}
                          onClick={() => update({ urls: shown.urls.filter((_, i) => i !== index) })}
                        >
                          <X size={16} aria-hidden="true" />
                        </button>
                      )}
                    </div>
                    {problem !== null && <UrlError id={errorId} t={t} reason={problem} />}
                  </li>
                );
              })}
            </ul>
            <div className="probe-row">
              <input
                id={ids.add}
                aria-invalid={newUrlProblem !== null}
                aria-describedby={newUrlProblem === null ? undefined : `${titleId}-new-url`}
                type="url"
                className="input"
                placeholder={t('settings.addProbe')}
                aria-label={t('settings.addProbe')}
                value={newUrl}
                disabled={disabled}
                onChange={(event) => setNewUrl(event.target.value)}
                onKeyDown={(event) => {
                  if (event.key === 'Enter') {
                    event.preventDefault();
                    addUrl();
                  }
                }}
              />
              <button type="button" className="button secondary" disabled={disabled || !canAdd} onClick={addUrl}>
                <Plus size={16} aria-hidden="true" />
                <span>{t('settings.add')}</span>
              </button>
            </div>
            {newUrlProblem !== null && <UrlError id={`${titleId}-new-url`} t={t} reason={newUrlProblem} />}
          </section>

          <section className="settings-section">
            <h3>{t('settings.general')}</h3>
            <div className="setting">
              <div>
                <label htmlFor={ids.interval}>{t('settings.monitorInterval')}</label>
                <p className="hint">{t('settings.monitorIntervalDescription')}</p>
              </div>
              <input
                id={ids.interval}
                type="number"
                className={interval === null && loaded ? 'input number invalid' : 'input number'}
                min={MIN_MONITOR_INTERVAL}
                max={MAX_MONITOR_INTERVAL}
                step={1}
                value={shown.interval}
                disabled={disabled}
                aria-invalid={interval === null && loaded}
                onChange={(event) => update({ interval: event.target.value })}
              />
            </div>
            <div className="setting">
              <div>
                <label htmlFor={ids.resolve}>{t('settings.resolveExternal')}</label>
                <p className="hint">{t('settings.resolveExternalDescription')}</p>
              </div>
              <button
                id={ids.resolve}
                type="button"
                role="switch"
                aria-checked={shown.resolveExternal}
                className={shown.resolveExternal ? 'switch on' : 'switch'}
                disabled={disabled}
                onClick={() => update({ resolveExternal: !shown.resolveExternal })}
              >
                <span className="switch-knob" aria-hidden="true" />
              </button>
            </div>
            <div className="setting">
              <div>
                <label htmlFor={ids.notifications}>{t('settings.notifications')}</label>
                <p className="hint">{t('settings.notificationsDescription')}</p>
              </div>
              <button
                id={ids.notifications}
                type="button"
                role="switch"
                aria-checked={shown.notifications}
                className={shown.notifications ? 'switch on' : 'switch'}
                disabled={disabled}
                onClick={() => update({ notifications: !shown.notifications })}
              >
                <span className="switch-knob" aria-hidden="true" />
              </button>
            </div>
            <div className="setting">
              <div>
                <label htmlFor={ids.notifyMinSec}>{t('settings.notifyMinSec')}</label>
                <p className="hint">{t('settings.notifyMinSecDescription')}</p>
              </div>
              <input
                id={ids.notifyMinSec}
                type="number"
                className={notifyMinSec === null && loaded ? 'input number invalid' : 'input number'}
                min={0}
                max={MAX_NOTIFY_MIN_SEC}
                step={1}
                value={shown.notifyMinSec}
                disabled={disabled || !shown.notifications}
                aria-invalid={notifyMinSec === null && loaded}
                onChange={(event) => update({ notifyMinSec: event.target.value })}
              />
            </div>
            <div className="setting">
              <label htmlFor={ids.language}>{t('settings.language')}</label>
              <select
                id={ids.language}
                className="input select"
                value={shown.language}
                disabled={disabled}
                onChange={(event) => update({ language: event.target.value === 'de' ? 'de' : 'en' })}
              >
                <option value="en">🇬🇧 English</option>
                <option value="de">🇩🇪 Deutsch</option>
              </select>
            </div>
          </section>

          {errorLine && (
            <p className="form-error" role="alert">
              {errorLine}
            </p>
          )}
        </div>

        <div className="modal-footer">
          <button type="button" className="button secondary" onClick={close} disabled={saving}>
            {t('common.cancel')}
          </button>
          <button type="submit" className="button primary" disabled={!canSave}>
            {saving ? t('settings.saving') : t('settings.save')}
          </button>
        </div>
      </form>
    </Modal>
  );
}
