// The page's state and every change to it, in one place: what the program
// said last (settings, status, figures), the state of the status stream, and
// what the user chose (the day, an open dialog).
import type { StreamState } from './statusStream';
import { statusOf } from './api';
import type { Config, ConnState, ConnectionStatus, DailyOutageReport, NetworksByPeriod, StatsByPeriod } from './types';
import { today, usableZone, type Zone } from './zone';

export type PageDialog = 'settings' | 'feedback' | null;

export interface PageState {
  config: Config | null;
  /** The zone the program counts days in, when the browser knows it. */
  zone: Zone;
  status: ConnectionStatus;
  streamState: StreamState;
  connectionState: ConnState | null;
  dailyReports: DailyOutageReport[];
  statistics: StatsByPeriod | null;
  /** The networks of each period of the figures; null until the first figures have come. */
  networks: NetworksByPeriod | null;
  /** The first figures have come. */
  dataReady: boolean;
  newVersionUrl: string;
  /** The day shown, local midnight of a day in the program's zone. */
  selectedDate: Date;
  /** The user picked the day; until then it follows today. */
  dayChosen: boolean;
  dialog: PageDialog;
}

export type PageAction =
  | { type: 'configLoaded'; config: Config }
  | { type: 'settingsSaved'; config: Config }
  | { type: 'statusReceived'; state: ConnState }
  | { type: 'streamChanged'; state: StreamState }
  | { type: 'dataLoaded'; reports: DailyOutageReport[]; stats: StatsByPeriod | null; networks: NetworksByPeriod }
  | { type: 'newVersionFound'; url: string }
  | { type: 'daySelected'; date: Date }
  | { type: 'dialogOpened'; dialog: Exclude<PageDialog, null> }
  | { type: 'dialogClosed' };

export function initialPageState(now: Date = new Date()): PageState {
  return {
    config: null,
    zone: undefined,
    status: '',
    streamState: 'opening',
    connectionState: null,
    dailyReports: [],
    statistics: null,
    networks: null,
    dataReady: false,
    newVersionUrl: '',
    selectedDate: today(undefined, now),
    dayChosen: false,
    dialog: null,
  };
}

function withConfig(state: PageState, config: Config, now: Date): PageState {
  // The zone is the program's, not a setting: a save keeps the one it said.
  const zone = config.TimeZone === undefined ? state.zone : usableZone(config.TimeZone);
  const next: PageState = {
    ...state,
    config: { ...config, TimeZone: config.TimeZone ?? state.config?.TimeZone },
    zone,
  };
  if (!state.dayChosen) next.selectedDate = today(zone, now);
  return next;
}

/** The state after an action, at the time `now`. */
export function reducePage(state: PageState, action: PageAction, now: Date): PageState {
  switch (action.type) {
    case 'configLoaded':
      return withConfig(state, action.config, now);
    case 'settingsSaved':
      return { ...withConfig(state, action.config, now), dialog: null };
    case 'statusReceived':
      return { ...state, status: statusOf(action.state), connectionState: action.state };
    case 'streamChanged':
      // What the program says once it is back is not known yet.
      return action.state === 'reconnecting' || action.state === 'down'
        ? { ...state, streamState: action.state, status: '' }
        : { ...state, streamState: action.state };
    case 'dataLoaded':
      return {
        ...state,
        dailyReports: action.reports,
        statistics: action.stats,
        networks: action.networks,
        dataReady: true,
      };
    case 'newVersionFound':
      return { ...state, newVersionUrl: action.url };
    case 'daySelected':
      return { ...state, selectedDate: action.date, dayChosen: true };
    case 'dialogOpened':
      return { ...state, dialog: action.dialog };
    case 'dialogClosed':
      return { ...state, dialog: null };
  }
}

/** The page's reducer: the state after an action, now. */
export function pageReducer(state: PageState, action: PageAction): PageState {
  return reducePage(state, action, new Date());
}
