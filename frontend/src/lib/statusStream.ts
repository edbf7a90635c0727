// The live status stream ("/connstatus") and whether it is there at all.
// The browser reopens an EventSource by itself after a network error; this
// tells the page at once that the stream is gone, says "not running" when
// it stays gone, reopens a stream the browser has given up on, and reports
// the return of the stream so that the page can read its data again.

/**
 * - opening: the first stream is not open yet;
 * - live: the stream is open;
 * - reconnecting: the stream broke and is being reopened;
 * - down: the program has not answered for NOT_RUNNING_AFTER_MS.
 */
export type StreamState = 'opening' | 'live' | 'reconnecting' | 'down';

export const NOT_RUNNING_AFTER_MS = 10_000;
/** How soon a stream that the browser closed for good is opened anew. */
export const REOPEN_AFTER_MS = 2_000;
/** The event the server sends when it stops. */
export const FAREWELL = 'goodbuy';

export interface StatusStreamHandlers {
  /** The data of every event, the farewell too. */
  onStatus: (data: string) => void;
  onState: (state: StreamState) => void;
  /** The stream is open again after it broke. */
  onReconnected: () => void;
}

/** The parts of EventSource the stream uses. */
export interface EventSourceLike {
  readonly readyState: number;
  onopen: ((this: EventSource, ev: Event) => unknown) | null;
  onmessage: ((this: EventSource, ev: MessageEvent) => unknown) | null;
  onerror: ((this: EventSource, ev: Event) => unknown) | null;
  close(): void;
}

export interface StatusStreamOptions {
  makeSource?: (url: string) => EventSourceLike;
  notRunningAfterMs?: number;
  reopenAfterMs?: number;
}

const CLOSED = 2;

export class StatusStream {
  private source: EventSourceLike | null = null;
  private state: StreamState = 'opening';
  private everOpen = false;
  private broken = false;
  private downTimer: ReturnType<typeof setTimeout> | undefined;
  private reopenTimer: ReturnType<typeof setTimeout> | undefined;
  private stopped = false;
  private readonly makeSource: (url: string) => EventSourceLike;
  private readonly notRunningAfterMs: number;
  private readonly reopenAfterMs: number;

  constructor(
    private readonly url: string,
    private readonly handlers: StatusStreamHandlers,
    options: StatusStreamOptions = {},
  ) {
    this.makeSource = options.makeSource ?? ((u) => new EventSource(u));
    this.notRunningAfterMs = options.notRunningAfterMs ?? NOT_RUNNING_AFTER_MS;
    this.reopenAfterMs = options.reopenAfterMs ?? REOPEN_AFTER_MS;
  }

  start(): void {
    if (!this.stopped && !this.source) this.open();
  }

  close(): void {
    this.stopped = true;
    clearTimeout(this.downTimer);
    clearTimeout(this.reopenTimer);
    this.source?.close();
    this.source = null;
  }

  private open(): void {
    const source = this.makeSource(this.url);
    this.source = source;
    source.onopen = () => {
      if (this.source !== source) return;
      clearTimeout(this.downTimer);
      this.downTimer = undefined;
      const returned = this.broken;
      this.everOpen = true;
      this.broken = false;
      this.setState('live');
      if (returned) this.handlers.onReconnected();
    };
    source.onmessage = (event: MessageEvent) => {
      if (this.source !== source) return;
      const data = String(event.data);
      // The server says goodbye as it stops: the stream is gone from now on.
      if (data === FAREWELL) this.lost();
      this.handlers.onStatus(data);
    };
    source.onerror = () => {
      if (this.source !== source) return;
      this.lost();
      if (source.readyState === CLOSED) {
        // The browser does not try again (an answer that is no stream):
        // a new one is opened after a pause.
        source.close();
        this.source = null;
        clearTimeout(this.reopenTimer);
        this.reopenTimer = setTimeout(() => {
          if (!this.stopped) this.open();
        }, this.reopenAfterMs);
      }
    };
  }

  private lost(): void {
    if (this.broken || this.stopped) return;
    this.broken = true;
    // Before the first stream ever opened the page is still connecting;
    // afterwards it says at once that the stream is being reopened.
    if (this.everOpen) this.setState('reconnecting');
    clearTimeout(this.downTimer);
    this.downTimer = setTimeout(() => {
      if (!this.stopped && this.broken) this.setState('down');
    }, this.notRunningAfterMs);
  }

  private setState(state: StreamState): void {
    if (state === this.state) return;
    this.state = state;
    this.handlers.onState(state);
  }
}
