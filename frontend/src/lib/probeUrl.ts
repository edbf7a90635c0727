// The rule of which probe URLs the program can use, as the program itself
// applies it (config::CheckProbeURL in src/config/config.cpp): the settings
// form says why before it sends, and marks a stored URL the program skips.
// Both are tested with the cases in tests/config/probe_url_cases.json.

/** Why a probe URL cannot be used; each has a text `settings.url.<code>`. */
export type ProbeUrlProblem =
  | 'empty'
  | 'space'
  | 'control'
  | 'non-ascii'
  | 'backslash'
  | 'scheme'
  | 'scheme-case'
  | 'no-host'
  | 'ipv6-open'
  | 'ipv6'
  | 'host'
  | 'port'
  | 'percent'
  | 'character';

/** The problem and the piece of the URL it is about (a character, host or port), if any. */
export interface ProbeUrlFault {
  problem: ProbeUrlProblem;
  part?: string;
}

const isHex = (c: string | undefined) => c !== undefined && /^[0-9A-Fa-f]$/.test(c);
const isUnreserved = (c: string) => /^[A-Za-z0-9\-._~]$/.test(c);
const isSubDelim = (c: string) => "!$&'()*+,;=".includes(c);

function checkPart(part: string, extra: string): ProbeUrlFault | null {
  for (let i = 0; i < part.length; i++) {
    const c = part[i]!;
    if (c === '%') {
      if (!isHex(part[i + 1]) || !isHex(part[i + 2])) return { problem: 'percent' };
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && !extra.includes(c)) {
      return { problem: 'character', part: c };
    }
  }
  return null;
}

function isHostName(host: string): boolean {
  const name = host.endsWith('.') ? host.slice(0, -1) : host;
  if (name === '' || name.length > 253) return false;
  return name.split('.').every((label) => /^[A-Za-z0-9\-_]{1,63}$/.test(label));
}

function isIPv4(text: string): boolean {
  const parts = text.split('.');
  return parts.length === 4 && parts.every((p) => /^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])$/.test(p));
}

/** An IPv6 address as RFC 3986 writes it (no zone). */
export function isIPv6(text: string): boolean {
  let body = text;
  const lastColon = body.lastIndexOf(':');
  if (lastColon < 0) return false;
  if (body.slice(lastColon + 1).includes('.')) {
    // A trailing IPv4 address stands for the last two groups.
    if (!isIPv4(body.slice(lastColon + 1))) return false;
    body = `${body.slice(0, lastColon + 1)}0:0`;
  }
  const hexGroup = (g: string) => /^[0-9A-Fa-f]{1,4}$/.test(g);
  const groups = (h: string) => (h === '' ? [] : h.split(':'));
  const halves = body.split('::');
  if (halves.length > 2) return false;
  const head = groups(halves[0]!);
  if (!head.every(hexGroup)) return false;
  if (halves.length === 1) return head.length === 8;
  const tail = groups(halves[1]!);
  // "::" stands for one group at least.
  return tail.every(hexGroup) && head.length + tail.length <= 7;
}

function checkPort(port: string): ProbeUrlFault | null {
  if (port === '') return null; // "host:" is the scheme's own port
  if (!/^[0-9]+$/.test(port) || port.length > 5 || Number(port) < 1 || Number(port) > 65535) {
    return { problem: 'port', part: port };
  }
  return null;
}

/** Why `url` (as it will be stored) cannot be used by the program, or null when it can. */
export function probeUrlFault(url: string): ProbeUrlFault | null {
  if (url === '') return { problem: 'empty' };
  for (const c of url) {
    const code = c.codePointAt(0)!;
    if (c === ' ') return { problem: 'space' };
    if (code < 0x20 || code === 0x7f) return { problem: 'control' };
    if (code >= 0x80) return { problem: 'non-ascii' };
    if (c === '\\') return { problem: 'backslash' };
  }
  const colon = url.indexOf(':');
  const scheme = colon < 0 ? '' : url.slice(0, colon);
  if (!/^[A-Za-z][A-Za-z0-9+\-.]*$/.test(scheme)) return { problem: 'scheme' };
  if (scheme !== 'http' && scheme !== 'https') {
    const lower = scheme.toLowerCase();
    return lower === 'http' || lower === 'https' ? { problem: 'scheme-case', part: scheme } : { problem: 'scheme' };
  }
  let rest = url.slice(colon + 1);
  if (!rest.startsWith('//')) return { problem: 'no-host' };
  rest = rest.slice(2);
  const authorityEnd = rest.search(/[/?#]/);
  let authority = authorityEnd < 0 ? rest : rest.slice(0, authorityEnd);
  const tail = authorityEnd < 0 ? '' : rest.slice(authorityEnd);
  const at = authority.lastIndexOf('@');
  if (at >= 0) {
    const fault = checkPart(authority.slice(0, at), ':');
    if (fault) return fault;
    authority = authority.slice(at + 1);
  }
  if (authority === '') return { problem: 'no-host' };
  if (authority.startsWith('[')) {
    const close = authority.indexOf(']');
    if (close < 0) return { problem: 'ipv6-open' };
    if (!isIPv6(authority.slice(1, close))) return { problem: 'ipv6', part: authority.slice(0, close + 1) };
    const after = authority.slice(close + 1);
    if (after !== '' && !after.startsWith(':')) return { problem: 'port', part: after };
    if (after !== '') {
      const fault = checkPort(after.slice(1));
      if (fault) return fault;
    }
  } else {
    const portColon = authority.indexOf(':');
    const host = portColon < 0 ? authority : authority.slice(0, portColon);
    if (host === '') return { problem: 'no-host' };
    if (!isHostName(host)) return { problem: 'host', part: host };
    if (portColon >= 0) {
      const fault = checkPort(authority.slice(portColon + 1));
      if (fault) return fault;
    }
  }
  const hash = tail.indexOf('#');
  return (
    checkPart(hash < 0 ? tail : tail.slice(0, hash), '/?:@') ??
    (hash < 0 ? null : checkPart(tail.slice(hash + 1), '/?:@'))
  );
}
