import { describe, expect, it, vi } from 'vitest';
import { RefreshQueue } from './refresh';

// A fetch whose runs the test finishes one by one.
function controlledFetch() {
  const runs: { resolve: (value: string) => void; reject: (error: Error) => void }[] = [];
  const fetchAll = vi.fn(
    () =>
      new Promise<string>((resolve, reject) => {
        runs.push({ resolve, reject });
      }),
  );
  return { fetchAll, runs };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('RefreshQueue', () => {
  it('repeats a run that saw a request and stores only the clean run', async () => {
    const { fetchAll, runs } = controlledFetch();
    const store = vi.fn();
    const queue = new RefreshQueue(fetchAll, store);

    const first = queue.request();
    const second = queue.request(); // arrives while the first fetch runs
    expect(fetchAll).toHaveBeenCalledTimes(1);

    runs[0]!.resolve('stale');
    await settle();
    expect(fetchAll).toHaveBeenCalledTimes(2);
    expect(store).not.toHaveBeenCalled();

    runs[1]!.resolve('fresh');
    await Promise.all([first, second]);
    expect(store.mock.calls).toEqual([['fresh']]);
    expect(queue.busy).toBe(false);
  });

  it('keeps repeating as long as requests keep arriving, and several requests in one run repeat it once', async () => {
    const { fetchAll, runs } = controlledFetch();
    const store = vi.fn();
    const queue = new RefreshQueue(fetchAll, store);

    const done = queue.request();
    void queue.request();
    void queue.request();
    runs[0]!.resolve('a');
    await settle();
    void queue.request(); // during the second run
    runs[1]!.resolve('b');
    await settle();
    runs[2]!.resolve('c');
    await done;

    expect(fetchAll).toHaveBeenCalledTimes(3);
    expect(store.mock.calls).toEqual([['c']]);
  });

  it('does not let the start refresh mark a running one', async () => {
    const { fetchAll, runs } = controlledFetch();
    const store = vi.fn();
    const queue = new RefreshQueue(fetchAll, store);

    const running = queue.request();
    const initial = queue.request({ initial: true });
    runs[0]!.resolve('only');
    await Promise.all([running, initial]);

    expect(fetchAll).toHaveBeenCalledTimes(1);
    expect(store.mock.calls).toEqual([['only']]);
  });

  it('stores nothing when the fetch fails, and runs again on the next request', async () => {
    const { fetchAll, runs } = controlledFetch();
    const store = vi.fn();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const queue = new RefreshQueue(fetchAll, store);

    const failed = queue.request();
    runs[0]!.reject(new Error('down'));
    await failed;
    expect(store).not.toHaveBeenCalled();
    expect(queue.busy).toBe(false);

    const next = queue.request();
    runs[1]!.resolve('ok');
    await next;
    expect(store.mock.calls).toEqual([['ok']]);
    error.mockRestore();
  });
});
