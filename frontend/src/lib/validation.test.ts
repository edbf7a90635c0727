import { describe, expect, it } from 'vitest';
import { isValidProbeUrl, parseMonitorInterval } from './validation';

describe('isValidProbeUrl', () => {
  it.each([
    ['http://example.com/generate_204', true],
    ['https://example.com', true],
    ['  https://example.com/x  ', true], // trimmed
    ['HTTP://EXAMPLE.COM', false], // the program fetches only lower-case schemes
    ['http:example.com', false], // no host
    ['http://bücher.example/', false],
    ['http:\\\\example.com\\x', false],
    ['http://192.168.1.1:8080/x', true],
    ['http://[::1]/', true],
    ['ftp://example.com/file', false],
    ['http://', false], // no host
    ['file:///etc/passwd', false],
    ['example.com/generate_204', false], // not absolute
    ['mailto:someone@example.com', false],
    ['', false],
    ['   ', false],
    ['http://exa mple.com', false],
  ])('%j is valid: %s', (url, valid) => {
    expect(isValidProbeUrl(url)).toBe(valid);
  });
});

describe('parseMonitorInterval', () => {
  it.each([
    ['2', 2],
    ['5', 5],
    [' 30 ', 30],
    ['65535', 65535],
    ['65536', null],
    ['1.5', null],
    ['1', null],
    ['0', null],
    ['-5', null],
    ['2.5', null],
    ['', null],
    ['abc', null],
  ])('%j gives %j', (text, value) => {
    expect(parseMonitorInterval(text)).toBe(value);
  });
});
