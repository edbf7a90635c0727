import { describe, expect, it, vi } from 'vitest';
import { attachmentName, downloadReport, feedbackBody, fetchNetworks, parseStatusEvent, statusOf } from './api';

describe('feedbackBody', () => {
  it.each([
    ['me@example.com', 'Great', 'email: me@example.com\nGreat\n\nApp version: 2.3'],
    ['  me@example.com\t', 'Great', 'email: me@example.com\nGreat\n\nApp version: 2.3'],
    ['', 'Line 1\nLine 2', 'Line 1\nLine 2\n\nApp version: 2.3'],
    ['   ', 'Hi', 'Hi\n\nApp version: 2.3'],
  ])('with address %j and message %j', (email, message, body) => {
    expect(feedbackBody(email, message)).toBe(body);
  });
});

describe('status events', () => {
  it.each([
    ['{"State":3,"PublicIP":"","ISP":"","Connection":"Ethernet"}', 'Online'],
    ['{"State":4,"PublicIP":"","ISP":"","Connection":""}', 'Offline'],
    ['{"State":1,"PublicIP":"","ISP":"","Connection":""}', ''],
    ['{"State":9}', ''],
  ])('%s gives %j', (data, status) => {
    expect(statusOf(parseStatusEvent(data)!)).toBe(status);
  });

  it.each([['goodbuy'], [''], ['3'], ['[1]'], ['null']])('%j is no status', (data) => {
    expect(parseStatusEvent(data)).toBeNull();
  });
});

describe('report downloads', () => {
  it.each([
    [
      'attachment;filename=pulsevane_report_from_2025-03-01_to_2025-03-31.pdf',
      'pulsevane_report_from_2025-03-01_to_2025-03-31.pdf',
    ],
    ['attachment; filename="pulsevane.zip"', 'pulsevane.zip'],
    ['attachment;filename=../x/y.pdf', '.._x_y.pdf'],
    ['attachment', 'fallback.pdf'],
    [null, 'fallback.pdf'],
  ])('%j is saved as %j', (disposition, name) => {
    expect(attachmentName(disposition, 'fallback.pdf')).toBe(name);
  });

  it.each([
    [
      new Response('Too many reports are being built. Please try again in a few seconds.\n', {
        status: 503,
        headers: { 'Retry-After': '5' },
      }),
      {
        status: 503,
        message: 'Too many reports are being built. Please try again in a few seconds.',
        retryAfterSec: 5,
      },
    ],
    [
      new Response('Internal server error\n', { status: 500 }),
      { status: 500, message: 'Internal server error', retryAfterSec: null },
    ],
    [new TypeError('Failed to fetch'), { status: null, message: '', retryAfterSec: null }],
  ])('a refused or failed request is told with the server text: %#', async (answer, failure) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => (answer instanceof Error ? Promise.reject(answer) : answer)),
    );
    try {
      expect(await downloadReport('/pdf', 'pulsevane_report.pdf')).toEqual(failure);
    } finally {
      vi.unstubAllGlobals();
      vi.restoreAllMocks();
    }
  });
});

describe('fetchNetworks', () => {
  const row = { Kind: 'wifi', SSID: 'Home', VPN: false, ISP: '', MonitoredSec: 1, Outages: 0, DownTimeSec: 0 };
  it.each([
    ['a list', Response.json([row]), [{ ...row, Availability: '' }]],
    ['an empty list', Response.json([]), []],
    // A program without the answer: no list at all.
    ['404', new Response('not found', { status: 404 }), undefined],
    ['400', new Response('bad range', { status: 400 }), null],
    ['no list', Response.json({ error: 1 }), null],
    ['no JSON', new Response('<html>'), null],
    ['no answer', new TypeError('Failed to fetch'), null],
  ])('%s gives %j', async (_, answer, expected) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const fetchMock = vi.fn(async () => (answer instanceof Error ? Promise.reject(answer) : answer));
    vi.stubGlobal('fetch', fetchMock);
    try {
      expect(await fetchNetworks({ start: 100, end: 200 })).toEqual(expected);
      expect(fetchMock).toHaveBeenCalledWith('/networks?start=100&end=200', { cache: 'no-cache' });
    } finally {
      vi.unstubAllGlobals();
      vi.restoreAllMocks();
    }
  });
});
