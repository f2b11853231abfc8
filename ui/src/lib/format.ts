// Time texts shown across the page. Every function takes `now` so tests can pin it.

const MINUTE = 60_000;
export const WEEK_MS = 604_800_000;

function parseTime(iso: string | null | undefined): number | null {
  if (!iso) return null;
  // The core writes up to nine fraction digits; not every engine parses more than three.
  const ms = Date.parse(iso.replace(/(\.\d{3})\d+/, '$1'));
  return Number.isNaN(ms) ? null : ms;
}

// Made once: a formatter per call costs more than all the rows of a screen.
let clockFormat: Intl.DateTimeFormat | null = null;
let dateFormat: Intl.DateTimeFormat | null = null;

/** "刚刚", "{n} 分钟前", "{n} 小时前", "{n} 天前", else the local date; empty when unreadable. */
export function formatRelativeTime(iso: string | null | undefined, now: number = Date.now()): string {
  const ms = parseTime(iso);
  if (ms === null) return '';
  const minutes = Math.floor((now - ms) / MINUTE);
  if (minutes < 1) return '刚刚';
  if (minutes < 60) return `${minutes} 分钟前`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours} 小时前`;
  const days = Math.floor(hours / 24);
  if (days < 7) return `${days} 天前`;
  // The same text as toLocaleDateString('zh-CN').
  dateFormat ??= new Intl.DateTimeFormat('zh-CN', { year: 'numeric', month: 'numeric', day: 'numeric' });
  return dateFormat.format(ms);
}

/** Local time of day, 24-hour; empty when unreadable. */
export function formatClockTime(iso: string | null | undefined): string {
  const ms = parseTime(iso);
  if (ms === null) return '';
  // The same text as toLocaleTimeString('zh-CN', { hour12: false }).
  clockFormat ??= new Intl.DateTimeFormat('zh-CN', { hour: 'numeric', minute: 'numeric', second: 'numeric', hour12: false });
  return clockFormat.format(ms);
}

/** Local date and time; empty when unreadable. */
export function formatDateTime(iso: string | null | undefined): string {
  const ms = parseTime(iso);
  if (ms === null) return '';
  return new Date(ms).toLocaleString('zh-CN', { hour12: false });
}

/** True when the time lies within the last seven days (7 × 24 hours). */
export function withinLastWeek(iso: string | null | undefined, now: number = Date.now()): boolean {
  const ms = parseTime(iso);
  if (ms === null) return false;
  return now - ms <= WEEK_MS;
}

/** Today's date for the overview, e.g. "TUESDAY, MARCH 4". */
export function todayEyebrow(date: Date = new Date()): string {
  return date
    .toLocaleDateString('en-US', { weekday: 'long', month: 'long', day: 'numeric' })
    .toUpperCase();
}
