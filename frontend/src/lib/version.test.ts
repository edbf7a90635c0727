import { afterEach, describe, expect, it, vi } from 'vitest';
import { checkForNewVersion, compareVersions, newerVersionUrl, resetVersionCheck } from './version';

describe('compareVersions', () => {
  it.each([
    ['2.3', '2.3', 0],
    ['2.4', '2.3', 1],
    ['2.10', '2.3', 1], // minor parts compare as numbers, not as text
    ['3', '2.3', 1],
    ['2', '2.3', -1], // a missing minor is 0
    ['2.0', '2', 0],
    ['10.0', '9.99', 1],
    ['02.3', '2.3', 0],
    ['12345678901234567890.1', '12345678901234567890.0', 1],
  ])('%s against %s gives the sign %i', (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b)!)).toBe(sign);
  });

  it.each([['2.3.1'], ['v2.4'], ['2.'], ['.5'], [''], ['2.3-beta'], [' 2.4']])(
    'refuses the malformed version %j',
    (bad) => {
      expect(compareVersions(bad, '2.3')).toBeNull();
    },
  );
});

describe('newerVersionUrl', () => {
  it.each([
    [{ latest_version: '2.4', download_url: 'https://dl/2.4' }, 'https://dl/2.4'],
    [{ latest_version: '2.3', download_url: 'https://dl/2.3' }, null],
    [{ latest_version: '1.9', download_url: 'https://dl/1.9' }, null],
    [{ latest_version: 'x', download_url: 'https://dl/x' }, null],
    [{ latest_version: 2.4, download_url: 'https://dl' }, null],
    [[{ latest_version: '9.0', download_url: 'https://dl' }], null],
    ['2.4', null],
    [null, null],
  ])('answer %j gives %j', (answer, expected) => {
    expect(newerVersionUrl(answer, '2.3')).toBe(expected);
  });
});

describe('checkForNewVersion', () => {
  afterEach(() => resetVersionCheck());

  it('asks the service once per page load and shares the answer', async () => {
    const fetcher = vi.fn(async () => Response.json({ latest_version: '3.0', download_url: 'https://dl/3.0' }));
    const [a, b] = await Promise.all([checkForNewVersion(fetcher), checkForNewVersion(fetcher)]);
    const c = await checkForNewVersion(fetcher);
    expect([a, b, c]).toEqual(['https://dl/3.0', 'https://dl/3.0', 'https://dl/3.0']);
    expect(fetcher).toHaveBeenCalledTimes(1);
    expect(String((fetcher.mock.calls[0] as unknown[])[0])).toMatch(/^https:\/\/[^/]+\/version\/1\?ver=2\.3$/);
  });

  it('only logs a failed check', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const fetcher = vi.fn(async () => {
      throw new TypeError('offline');
    });
    await expect(checkForNewVersion(fetcher)).resolves.toBeNull();
    expect(error).toHaveBeenCalled();
    error.mockRestore();
  });
});
