import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { StatusStream, type EventSourceLike, type StreamState } from './statusStream';

// An EventSource driven by the test: open, message, error (the browser
// retrying: CONNECTING, or giving up: CLOSED).
class FakeSource implements EventSourceLike {
  readyState = 0;
  closed = false;
  onopen: EventSourceLike['onopen'] = null;
  onmessage: EventSourceLike['onmessage'] = null;
  onerror: EventSourceLike['onerror'] = null;
  open() {
    this.readyState = 1;
    this.onopen?.call(this as unknown as EventSource, new Event('open'));
  }
  message(data: string) {
    this.onmessage?.call(this as unknown as EventSource, { data } as MessageEvent);
  }
  fail(readyState = 0) {
    this.readyState = readyState;
    this.onerror?.call(this as unknown as EventSource, new Event('error'));
  }
  close() {
    this.closed = true;
    this.readyState = 2;
  }
}

function setUp() {
  const sources: FakeSource[] = [];
  const states: StreamState[] = [];
  const statuses: string[] = [];
  const onReconnected = vi.fn();
  const stream = new StatusStream(
    '/connstatus',
    { onStatus: (d) => statuses.push(d), onState: (s) => states.push(s), onReconnected },
    {
      makeSource: () => {
        const s = new FakeSource();
        sources.push(s);
        return s;
      },
    },
  );
  stream.start();
  return { stream, sources, states, statuses, onReconnected };
}

describe('StatusStream', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('says at once that a live stream broke, "down" after 10 s, and reports its return', () => {
    const { sources, states, statuses, onReconnected } = setUp();
    const source = sources[0]!;
    source.open();
    source.message('{"State":3}');
    expect(states).toEqual(['live']);
    expect(statuses).toEqual(['{"State":3}']);

    // The farewell of a stopping program, then the browser's own retries.
    source.message('goodbuy');
    expect(states).toEqual(['live', 'reconnecting']);
    expect(statuses).toEqual(['{"State":3}', 'goodbuy']);
    source.fail();
    vi.advanceTimersByTime(9_900);
    source.fail();
    expect(states).toEqual(['live', 'reconnecting']);
    vi.advanceTimersByTime(200);
    expect(states).toEqual(['live', 'reconnecting', 'down']);
    expect(onReconnected).not.toHaveBeenCalled();

    source.open();
    expect(states.at(-1)).toBe('live');
    expect(onReconnected).toHaveBeenCalledTimes(1);
    expect(sources).toHaveLength(1);
  });

  it('a stream back within 10 s never says "down"', () => {
    const { sources, states, onReconnected } = setUp();
    sources[0]!.open();
    sources[0]!.fail();
    vi.advanceTimersByTime(3_000);
    sources[0]!.open();
    vi.advanceTimersByTime(20_000);
    expect(states).toEqual(['live', 'reconnecting', 'live']);
    expect(onReconnected).toHaveBeenCalledTimes(1);
  });

  it('reads "opening" until the first stream opens, and "down" when none does', () => {
    const { sources, states } = setUp();
    sources[0]!.fail();
    expect(states).toEqual([]);
    vi.advanceTimersByTime(10_000);
    expect(states).toEqual(['down']);
  });

  it('opens a new stream when the browser gives one up', () => {
    const { sources, states, onReconnected } = setUp();
    sources[0]!.open();
    sources[0]!.fail(2);
    expect(sources[0]!.closed).toBe(true);
    expect(states.at(-1)).toBe('reconnecting');
    vi.advanceTimersByTime(2_000);
    expect(sources).toHaveLength(2);
    // Events of the abandoned source count no more.
    sources[0]!.open();
    expect(states.at(-1)).toBe('reconnecting');
    sources[1]!.open();
    expect(states.at(-1)).toBe('live');
    expect(onReconnected).toHaveBeenCalledTimes(1);
  });

  it('close ends the stream and every timer', () => {
    const { stream, sources, states } = setUp();
    sources[0]!.open();
    sources[0]!.fail(2);
    stream.close();
    vi.advanceTimersByTime(60_000);
    expect(sources).toHaveLength(1);
    expect(states).toEqual(['live', 'reconnecting']);
  });
});
