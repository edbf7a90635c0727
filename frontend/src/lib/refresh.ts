// Refreshes of the dashboard's data never run side by side. A request that
// arrives while one is running marks that run to repeat: when its fetch
// ends, the results are dropped and it fetches again, as long as requests
// keep arriving. Only the results of a run that saw no request are stored.

export interface RefreshOptions {
  /** The refresh of the page's start: it never marks a running one. */
  initial?: boolean;
}

export class RefreshQueue<T> {
  private running: Promise<void> | null = null;
  private repeat = false;

  constructor(
    private readonly fetchAll: () => Promise<T>,
    private readonly store: (results: T) => void,
  ) {}

  get busy(): boolean {
    return this.running !== null;
  }

  /** Resolves when the run that covers this request has ended. */
  request(options: RefreshOptions = {}): Promise<void> {
    if (this.running) {
      if (!options.initial) this.repeat = true;
      return this.running;
    }
    this.running = this.run().finally(() => {
      this.running = null;
    });
    return this.running;
  }

  private async run(): Promise<void> {
    for (;;) {
      this.repeat = false;
      let results: T;
      try {
        results = await this.fetchAll();
      } catch (error) {
        console.error('Refresh failed.', error);
        if (this.repeat) continue;
        return;
      }
      if (this.repeat) continue;
      this.store(results);
      return;
    }
  }
}
