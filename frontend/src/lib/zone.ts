// Calendar days in the program's time zone.
//
// The program counts days (the daily list, the figures, what a period of
// days covers) in its own zone, which /config names. The page draws the same
// days, whatever zone the browser is in: a calendar day is kept as a Date at
// local midnight (only its year, month and day mean anything), and turns into
// instants, and instants into days, through the program's zone. Without a
// zone the browser's own is used.

/** An IANA zone name, or undefined for the browser's zone. */
export type Zone = string | undefined;

const HOUR = 3_600_000;

const partsFormats = new Map<string, Intl.DateTimeFormat>();

function partsFormat(zone: string): Intl.DateTimeFormat {
  let format = partsFormats.get(zone);
  if (!format) {
    format = new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      hourCycle: 'h23',
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
      second: 'numeric',
    });
    partsFormats.set(zone, format);
  }
  return format;
}

/** The zone a name stands for when this browser knows it; undefined otherwise. */
export function usableZone(name: unknown): Zone {
  if (typeof name !== 'string' || name === '') return undefined;
  try {
    partsFormat(name);
    return name;
  } catch {
    return undefined;
  }
}

interface WallClock {
  year: number;
  month: number; // 1-12
  day: number;
  hour: number;
  minute: number;
  second: number;
}

function wallClock(instant: number, zone: string): WallClock {
  const clock: WallClock = { year: 0, month: 1, day: 1, hour: 0, minute: 0, second: 0 };
  for (const part of partsFormat(zone).formatToParts(new Date(instant))) {
    if (part.type in clock) clock[part.type as keyof WallClock] = Number(part.value);
  }
  return clock;
}

/** How far the zone's clock is ahead of UTC at an instant, in milliseconds. */
function offsetAt(instant: number, zone: string): number {
  const c = wallClock(instant, zone);
  const wholeSecond = Math.floor(instant / 1000) * 1000;
  return Date.UTC(c.year, c.month - 1, c.day, c.hour, c.minute, c.second) - wholeSecond;
}

/** The calendar day an instant falls on in the zone, as local midnight of that day. */
export function dayOf(instant: Date, zone: Zone): Date {
  if (zone === undefined) return new Date(instant.getFullYear(), instant.getMonth(), instant.getDate());
  const c = wallClock(instant.getTime(), zone);
  return new Date(c.year, c.month - 1, c.day);
}

/** Today in the zone. */
export function today(zone: Zone, now: Date = new Date()): Date {
  return dayOf(now, zone);
}

/**
 * The instant the zone's clock reads a time of a calendar day. A time the
 * clock skips (the hour a change to summer time leaves out) is moved on by
 * the gap, as the C library and Date do: 02:30 on a day that skips from 02:00
 * to 03:00 is 03:30, and a skipped midnight gives the first instant of the
 * day. A time the clock reads twice gives the first of the two.
 */
export function instantAt(day: Date, zone: Zone, hour = 0, minute = 0, second = 0, ms = 0): Date {
  if (zone === undefined) {
    return new Date(day.getFullYear(), day.getMonth(), day.getDate(), hour, minute, second, ms);
  }
  const wall = Date.UTC(day.getFullYear(), day.getMonth(), day.getDate(), hour, minute, second, ms);
  // The zone's offsets a day and a half before and after: where they differ,
  // a change lies between them and the time may be read twice or never.
  const candidates = [wall - offsetAt(wall - 36 * HOUR, zone), wall - offsetAt(wall + 36 * HOUR, zone)];
  const readThen = candidates.filter((t) => offsetAt(t, zone) === wall - t);
  return new Date(readThen.length > 0 ? Math.min(...readThen) : Math.max(...candidates));
}
