import { describe, expect, it } from 'vitest';
import cases from '../../../tests/config/probe_url_cases.json';
import { isIPv6, probeUrlFault } from './probeUrl';

// The same table the program's own rule is tested with: the form refuses
// exactly what the program refuses, for the same reason.
describe('probeUrlFault', () => {
  it("has the program's table of cases", () => {
    expect(cases.length).toBeGreaterThan(20);
  });
  it.each(cases.map((c) => [c.url, c.why] as const))('%j: %s', (url, why) => {
    expect(probeUrlFault(url)?.problem ?? null).toBe(why);
  });
  it('names the piece that is wrong', () => {
    expect(probeUrlFault('http://probe.example/a|b')).toEqual({ problem: 'character', part: '|' });
    expect(probeUrlFault('http://a..b/')).toEqual({ problem: 'host', part: 'a..b' });
    expect(probeUrlFault('http://probe.example:0/')).toEqual({ problem: 'port', part: '0' });
    expect(probeUrlFault('HTTP://x/')).toEqual({ problem: 'scheme-case', part: 'HTTP' });
  });
});

describe('isIPv6', () => {
  it.each([
    ['::1', true],
    ['::', true],
    ['2001:db8::1', true],
    ['1:2:3:4:5:6:7:8', true],
    ['1:2:3:4:5:6::7', true],
    ['::ffff:192.0.2.1', true],
    ['1:2:3:4:5:6:192.0.2.1', true],
    ['1:2:3:4:5:6:7:8:9', false],
    ['1:2:3:4:5:6:7::8', false],
    ['1::2::3', false],
    [':1::2', false],
    ['12345::', false],
    ['::ffff:192.0.2.256', false],
    ['g::1', false],
    ['probe.example', false],
  ])('%j: %s', (text, want) => {
    expect(isIPv6(text)).toBe(want);
  });
});
