import { describe, expect, it } from 'vitest';
import { formatClockTime, formatRelativeTime, todayEyebrow, WEEK_MS, withinLastWeek } from './format';

const now = Date.parse('2025-03-10T12:00:00+00:00');
const ago = (ms: number) => new Date(now - ms).toISOString();

describe('formatRelativeTime', () => {
  it('is empty for a missing or unreadable time', () => {
    expect(formatRelativeTime(null, now)).toBe('');
    expect(formatRelativeTime('', now)).toBe('');
    expect(formatRelativeTime('not a time', now)).toBe('');
  });

  it('says 刚刚 under one minute', () => {
    expect(formatRelativeTime(ago(59_999), now)).toBe('刚刚');
  });

  it('counts whole minutes, rounding down', () => {
    expect(formatRelativeTime(ago(60_000), now)).toBe('1 分钟前');
    expect(formatRelativeTime(ago(59 * 60_000 + 59_000), now)).toBe('59 分钟前');
  });

  it('counts whole hours and days', () => {
    expect(formatRelativeTime(ago(60 * 60_000), now)).toBe('1 小时前');
    expect(formatRelativeTime(ago(23 * 3_600_000 + 3_599_000), now)).toBe('23 小时前');
    expect(formatRelativeTime(ago(24 * 3_600_000), now)).toBe('1 天前');
    expect(formatRelativeTime(ago(WEEK_MS - 1000), now)).toBe('6 天前');
  });

  it('gives the local date from exactly seven days', () => {
    const iso = ago(WEEK_MS);
    expect(formatRelativeTime(iso, now)).toBe(new Date(iso).toLocaleDateString('zh-CN'));
  });

  it('reads the core timestamp form with +00:00 and nine fraction digits', () => {
    expect(formatRelativeTime('2025-03-10T11:54:59.123456700+00:00', now)).toBe('5 分钟前');
    expect(formatRelativeTime('2025-03-10T11:55:00+00:00', now)).toBe('5 分钟前');
  });
});

describe('formatClockTime', () => {
  it('is empty for an unreadable time', () => {
    expect(formatClockTime('x')).toBe('');
  });
  it('shows a 24-hour time of day', () => {
    const text = formatClockTime('2025-03-10T15:04:05+00:00');
    expect(text).toMatch(/^\d{1,2}:\d{2}:\d{2}$/);
  });
  it('reads as the local zh-CN time of day, hour12 off', () => {
    for (const iso of ['2025-03-10T00:04:05+00:00', '2025-03-10T15:04:05.123456789+00:00', '2024-12-31T23:59:59+08:00']) {
      expect(formatClockTime(iso)).toBe(new Date(iso.replace(/(\.\d{3})\d+/, '$1')).toLocaleTimeString('zh-CN', { hour12: false }));
    }
  });
});

describe('withinLastWeek', () => {
  it('counts 7 × 24 hours back from now', () => {
    expect(withinLastWeek(ago(WEEK_MS - 1), now)).toBe(true);
    expect(withinLastWeek(ago(WEEK_MS + 1), now)).toBe(false);
    expect(withinLastWeek(null, now)).toBe(false);
  });
});

describe('todayEyebrow', () => {
  it('writes the weekday, month and day in capitals', () => {
    expect(todayEyebrow(new Date(2025, 2, 4))).toBe('TUESDAY, MARCH 4');
  });
});
