import { useCallback, useEffect, useMemo, useReducer, useState } from 'react';
import { Header } from './components/Header';
import { StatsPanel } from './components/StatsPanel';
import { DayView } from './components/DayView';
import { Footer } from './components/Footer';
import { loadHeatmap, type Heatmap as HeatmapComponent } from './components/loadHeatmap';
import { SettingsDialog } from './components/SettingsDialog';
import { FeedbackDialog } from './components/FeedbackDialog';
import { OfflineBanner } from './components/OfflineBanner';
import { translator } from './i18n/text';
import { fetchConfig, parseStatusEvent, statusOf } from './lib/api';
import { dateKey } from './lib/dates';
import { dateLibWeekStart, loadDateLibLocale, type DateLibLocale } from './lib/dateLocale';
import { takeEarlyConfig } from './lib/earlyRequests';
import { liveKind, showInDocument } from './lib/liveState';
import { PageData } from './lib/pageData';
import { initialPageState, pageReducer } from './lib/pageState';
import { StatusStream } from './lib/statusStream';
import { usableZone } from './lib/zone';
import type { Config, ConnectionStatus } from './lib/types';
import { dateLocaleFor, useBrowserLocale } from './lib/useBrowserLocale';
import { checkForNewVersion } from './lib/version';
import { weekStartOf } from './lib/weekStart';
import { PageViewContext, type PageView } from './pageView';

export function App() {
  const [state, dispatch] = useReducer(pageReducer, undefined, () => initialPageState());
  const { config, zone, status, streamState, selectedDate, dialog } = state;
  // Loaded on demand: the calendar and the date library's locale data.
  const [Heatmap, setHeatmap] = useState<HeatmapComponent | null>(null);
  const [dateLib, setDateLib] = useState<DateLibLocale | null>(null);

  const language = config?.Language || 'en';
  const browserLocale = useBrowserLocale();
  const dateLocale = dateLocaleFor(language, browserLocale);
  const weekStart = weekStartOf(dateLocale, () => dateLibWeekStart(dateLib ?? undefined));
  const view = useMemo<PageView>(
    () => ({ t: translator(language), language, locale: dateLocale, weekStart, zone }),
    [language, dateLocale, weekStart, zone],
  );
  const { t } = view;

  const [data] = useState(
    () =>
      new PageData(dateLocaleFor('en', navigator.language || 'en-US'), (results) =>
        dispatch({ type: 'dataLoaded', ...results }),
      ),
  );
  const requestRefresh = useCallback(() => void data.request(), [data]);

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

  // The date locale: load its data for the calendar; a change may move the
  // week start of the figures.
  useEffect(() => {
    data.setLocale(dateLocale);
    let live = true;
    void loadDateLibLocale(dateLocale).then((locale) => {
      if (live) setDateLib(locale);
    });
    return () => {
      live = false;
    };
  }, [data, dateLocale]);

  useEffect(() => data.setZone(zone), [data, zone]);

  // Start: configuration, data, then the live status.
  useEffect(() => {
    let stopped = false;
    let stream: StatusStream | null = null;
    let lastStatus: ConnectionStatus | undefined;

    const onStatus = (text: string) => {
      const state = parseStatusEvent(text);
      if (!state) {
        console.error('Failed to parse connection status event.');
        return;
      }
      dispatch({ type: 'statusReceived', state });
      const next = statusOf(state);
      if (lastStatus !== undefined && lastStatus !== next) requestRefresh();
      lastStatus = next;
      if (next === 'Online') {
        void checkForNewVersion().then((url) => {
          if (url && !stopped) dispatch({ type: 'newVersionFound', url });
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
        dispatch({ type: 'configLoaded', config: cfg });
        data.setZone(usableZone(cfg.TimeZone));
        data.setLocale(dateLocaleFor(cfg.Language || 'en', navigator.language || 'en-US'));
      }
      void data.request({ initial: true });
      if (typeof EventSource === 'undefined') return;
      stream = new StatusStream('/connstatus', {
        onStatus,
        onState: (state) => dispatch({ type: 'streamChanged', state }),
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
  }, [data, requestRefresh]);

  const loadConfig = useCallback(async () => {
    const cfg = await fetchConfig();
    if (cfg) dispatch({ type: 'configLoaded', config: cfg });
  }, []);

  const onSettingsSaved = useCallback(
    (saved: Config) => {
      requestRefresh();
      dispatch({ type: 'settingsSaved', config: saved });
    },
    [requestRefresh],
  );
  const onSelectDay = useCallback((date: Date) => dispatch({ type: 'daySelected', date }), []);
  const closeDialog = useCallback(() => dispatch({ type: 'dialogClosed' }), []);

  return (
    <PageViewContext value={view}>
      <div className="app">
        <Header
          live={live}
          selected={selectedDate}
          onOpenSettings={() => dispatch({ type: 'dialogOpened', dialog: 'settings' })}
        />
        <OfflineBanner live={live} reports={state.dailyReports} />
        <main className="layout">
          <StatsPanel statistics={state.statistics} networks={state.networks} connectionState={state.connectionState} />
          <section className="card heatmap-card">
            {Heatmap && dateLib ? (
              <Heatmap dateLib={dateLib} reports={state.dailyReports} selected={selectedDate} onSelect={onSelectDay} />
            ) : (
              <div className="heatmap-placeholder" />
            )}
          </section>
          <DayView
            key={dateKey(selectedDate)}
            reports={state.dailyReports}
            date={selectedDate}
            status={status}
            dataReady={state.dataReady}
            todayWatchedSec={state.statistics?.day?.MonitorActiveSec}
            onDeleted={requestRefresh}
          />
        </main>
        <Footer
          newVersionUrl={state.newVersionUrl}
          onOpenFeedback={() => dispatch({ type: 'dialogOpened', dialog: 'feedback' })}
        />
        {dialog === 'settings' && (
          <SettingsDialog config={config} onLoadConfig={loadConfig} onSaved={onSettingsSaved} onClose={closeDialog} />
        )}
        {dialog === 'feedback' && <FeedbackDialog onClose={closeDialog} />}
      </div>
    </PageViewContext>
  );
}
