/* eslint-disable react-hooks/refs, react-hooks/preserve-manual-memoization -- state handling is being rewritten */
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Header } from './components/Header';
import { StatsPanel } from './components/StatsPanel';
import { DayView } from './components/DayView';
import { Footer } from './components/Footer';
import { loadHeatmap, type Heatmap as HeatmapComponent } from './components/loadHeatmap';
import { SettingsDialog } from './components/SettingsDialog';
import { FeedbackDialog } from './components/FeedbackDialog';
import { OfflineBanner } from './components/OfflineBanner';
import { translator } from './i18n/text';
import { fetchConfig, fetchDailyReports, fetchStats, parseStatusEvent, statusOf } from './lib/api';
import { dateKey, startOfDay } from './lib/dates';
import { dateLibWeekStart, loadDateLibLocale, type DateLibLocale } from './lib/dateLocale';
import { takeEarlyConfig, takeEarlyReports, takeEarlyStats } from './lib/earlyRequests';
import { liveKind, showInDocument } from './lib/liveState';
import { RefreshQueue } from './lib/refresh';
import { StatusStream, type StreamState } from './lib/statusStream';
import type { Config, ConnState, ConnectionStatus, DailyOutageReport, StatsByPeriod } from './lib/types';
import { dateLocaleFor, useBrowserLocale } from './lib/useBrowserLocale';
import { checkForNewVersion } from './lib/version';
import { firstWeekdayParam, intlFirstDay, weekStartOf } from './lib/weekStart';

interface RefreshResults {
  reports: DailyOutageReport[];
  stats: StatsByPeriod | null;
}

/** The week start of a date locale, loading the date library's data only when Intl has none. */
async function resolveWeekStart(locale: string): Promise<number> {
  const fromIntl = intlFirstDay(locale);
  if (fromIntl !== null) return fromIntl;
  const lib = await loadDateLibLocale(locale).catch(() => undefined);
  return weekStartOf(locale, () => dateLibWeekStart(lib));
}

export function App() {
  const [config, setConfig] = useState<Config | null>(null);
  const [status, setStatus] = useState<ConnectionStatus>('');
  const [streamState, setStreamState] = useState<StreamState>('opening');
  const [connectionState, setConnectionState] = useState<ConnState | null>(null);
  const [dailyReports, setDailyReports] = useState<DailyOutageReport[]>([]);
  const [statistics, setStatistics] = useState<StatsByPeriod | null>(null);
  const [dataReady, setDataReady] = useState(false);
  const [newVersionUrl, setNewVersionUrl] = useState('');
  const [selectedDate, setSelectedDate] = useState(() => startOfDay(new Date()));
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const [Heatmap, setHeatmap] = useState<HeatmapComponent | null>(null);

  const language = config?.Language || 'en';
  const browserLocale = useBrowserLocale();
  const dateLocale = dateLocaleFor(language, browserLocale);
  const [dateLib, setDateLib] = useState<DateLibLocale | null>(null);
  const t = useMemo(() => translator(language), [language]);

  // Read by the refresh when it runs, so that a repeated run uses the newest locale.
  const dateLocaleRef = useRef(dateLocale);
  // The locale of the latest run's week start.
  const refreshedLocaleRef = useRef(dateLocale);

  const refresher = useMemo(
    () =>
      new RefreshQueue<RefreshResults>(
        async () => {
          const locale = dateLocaleRef.current;
          refreshedLocaleRef.current = locale;
          const earlyReports = takeEarlyReports();
          const firstWeekday = firstWeekdayParam(await resolveWeekStart(locale));
          const [reports, stats] = await Promise.all([
            earlyReports ?? fetchDailyReports(),
            takeEarlyStats(firstWeekday) ?? fetchStats(firstWeekday),
          ]);
          return { reports, stats };
        },
        ({ reports, stats }) => {
          setDailyReports(reports);
          setStatistics(stats);
          setDataReady(true);
        },
      ),
    [],
  );
  const requestRefresh = useCallback(() => void refresher.request(), [refresher]);

  useEffect(() => {
    document.documentElement.lang = language;
  }, [language]);

  // A background tab tells the state too, in its title and icon.
  const live = liveKind(status, streamState);
  useEffect(() => showInDocument(t, live), [t, live]);

  useEffect(() => {
    let live = true;
    loadHeatmap().then(
      (component) => {
        if (live) setHeatmap(() => component);
      },
      (error: unknown) => console.error('Failed to load the heat map.', error),
    );
    return () => {
      live = false;
    };
  }, []);

  // The date locale: load its data for the calendar. A change may move the
  // week start, so the figures are asked for again unless the latest refresh
  // already used this locale.
  useEffect(() => {
    dateLocaleRef.current = dateLocale;
    let live = true;
    void loadDateLibLocale(dateLocale).then((locale) => {
      if (live) setDateLib(locale);
    });
    if (refreshedLocaleRef.current !== dateLocale) requestRefresh();
    return () => {
      live = false;
    };
  }, [dateLocale, requestRefresh]);

  // Start: configuration, data, then the live status.
  useEffect(() => {
    let stopped = false;
    let stream: StatusStream | null = null;
    let lastStatus: ConnectionStatus | undefined;

    const onStatus = (data: string) => {
      const state = parseStatusEvent(data);
      if (!state) {
        console.error('Failed to parse connection status event.');
        return;
      }
      const next = statusOf(state);
      setStatus(next);
      setConnectionState(state);
      if (lastStatus !== undefined && lastStatus !== next) requestRefresh();
      lastStatus = next;
      if (next === 'Online') {
        void checkForNewVersion().then((url) => {
          if (url && !stopped) setNewVersionUrl(url);
        });
      }
    };
    const close = () => {
      stream?.close();
      stream = null;
    };

    void (async () => {
      const cfg = await (takeEarlyConfig() ?? fetchConfig());
      if (stopped) return;
      if (cfg) {
        setConfig(cfg);
        dateLocaleRef.current = dateLocaleFor(cfg.Language || 'en', navigator.language || 'en-US');
      }
      void refresher.request({ initial: true });
      if (typeof EventSource === 'undefined') return;
      stream = new StatusStream('/connstatus', {
        onStatus,
        onState: (state) => {
          setStreamState(state);
          // What the program says after it is back is not known yet.
          if (state === 'reconnecting' || state === 'down') setStatus('');
        },
        // The program may have recorded anything meanwhile (it may have
        // been stopped and started again).
        onReconnected: requestRefresh,
      });
      stream.start();
    })();

    window.addEventListener('pagehide', close);
    return () => {
      stopped = true;
      window.removeEventListener('pagehide', close);
      close();
    };
  }, [refresher, requestRefresh]);

  const loadConfig = useCallback(async () => {
    const cfg = await fetchConfig();
    if (cfg) setConfig(cfg);
  }, []);

  const onSettingsSaved = useCallback(
    (saved: Config) => {
      requestRefresh();
      setConfig(saved);
      setSettingsOpen(false);
    },
    [requestRefresh],
  );

  const weekStart = weekStartOf(dateLocale, () => dateLibWeekStart(dateLib ?? undefined));

  return (
    <div className="app">
      <Header
        t={t}
        live={live}
        view={{ language, locale: dateLocale, weekStart, selected: selectedDate }}
        onOpenSettings={() => setSettingsOpen(true)}
      />
      <OfflineBanner t={t} locale={dateLocale} live={live} reports={dailyReports} />
      <main className="layout">
        <StatsPanel
          t={t}
          language={language}
          locale={dateLocale}
          statistics={statistics}
          connectionState={connectionState}
        />
        <section className="card heatmap-card">
          {Heatmap && dateLib ? (
            <Heatmap
              t={t}
              language={language}
              locale={dateLocale}
              dateLib={dateLib}
              weekStart={weekStart}
              reports={dailyReports}
              selected={selectedDate}
              onSelect={setSelectedDate}
            />
          ) : (
            <div className="heatmap-placeholder" />
          )}
        </section>
        <DayView
          key={dateKey(selectedDate)}
          t={t}
          language={language}
          locale={dateLocale}
          weekStart={weekStart}
          reports={dailyReports}
          date={selectedDate}
          status={status}
          dataReady={dataReady}
          onDeleted={requestRefresh}
        />
      </main>
      <Footer t={t} newVersionUrl={newVersionUrl} onOpenFeedback={() => setFeedbackOpen(true)} />
      {settingsOpen && (
        <SettingsDialog
          t={t}
          config={config}
          onLoadConfig={loadConfig}
          onSaved={onSettingsSaved}
          onClose={() => setSettingsOpen(false)}
        />
      )}
      {feedbackOpen && <FeedbackDialog t={t} onClose={() => setFeedbackOpen(false)} />}
    </div>
  );
}
