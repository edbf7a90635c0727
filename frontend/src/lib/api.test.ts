import { describe, expect, it } from 'vitest';
import { feedbackBody, parseStatusEvent, statusOf } from './api';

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
