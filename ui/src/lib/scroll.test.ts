import { describe, expect, it } from 'vitest';
import { LINE_STEP, scrollbarsFor, scrollMoveOf, scrollTarget, type KeyPress, type ScrollMove } from './scroll';

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({ key, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });

describe('scrollMoveOf', () => {
  it.each<[KeyPress, ScrollMove | null]>([
    [press('ArrowUp'), 'lineUp'],
    [press('ArrowDown'), 'lineDown'],
    [press('ArrowLeft'), 'lineLeft'],
    [press('ArrowRight'), 'lineRight'],
    [press('PageUp'), 'pageUp'],
    [press('PageDown'), 'pageDown'],
    [press(' '), 'pageDown'],
    [press(' ', { shiftKey: true }), 'pageUp'],
    [press('Home'), 'start'],
    [press('End'), 'end'],
    [press('Home', { ctrlKey: true }), 'start'],
    [press('End', { ctrlKey: true }), 'end'],
  ])('%o moves %s', (key, move) => {
    expect(scrollMoveOf(key)).toBe(move);
  });

  it.each<[KeyPress]>([
    [press('a')],
    [press('Tab')],
    [press('Enter')],
    [press('End', { shiftKey: true })],
    [press('ArrowDown', { shiftKey: true })],
    [press('ArrowDown', { ctrlKey: true })],
    [press('PageDown', { ctrlKey: true })],
    [press(' ', { ctrlKey: true })],
    [press('Home', { altKey: true })],
    [press('End', { metaKey: true })],
    [press('PageDown', { isComposing: true })],
  ])('%o moves nothing', (key) => {
    expect(scrollMoveOf(key)).toBeNull();
  });
});

describe('scrollTarget', () => {
  const box = { position: 100, view: 400, content: 1000 };
  it.each<[ScrollMove, number]>([
    ['lineDown', 100 + LINE_STEP],
    ['lineUp', 100 - LINE_STEP],
    ['pageDown', 450],
    ['pageUp', 0],
    ['start', 0],
    ['end', 600],
  ])('%s from 100 of 600 goes to %d', (move, to) => {
    expect(scrollTarget(move, box)).toBe(to);
  });

  it('stops at the end', () => {
    expect(scrollTarget('pageDown', { position: 500, view: 400, content: 1000 })).toBe(600);
    expect(scrollTarget('lineDown', { position: 590, view: 400, content: 1000 })).toBe(600);
  });

  it('answers null where the box cannot move that way', () => {
    expect(scrollTarget('pageDown', { position: 0, view: 400, content: 400 })).toBeNull();
    expect(scrollTarget('end', { position: 599.5, view: 400, content: 1000 })).toBeNull();
    expect(scrollTarget('start', { position: 0, view: 400, content: 1000 })).toBeNull();
    expect(scrollTarget('lineUp', { position: 0.4, view: 400, content: 1000 })).toBeNull();
  });
});

describe('scrollbarsFor', () => {
  const room = { width: 600, maxHeight: 558, bar: 10 };
  it.each<[string, { width: number; height: number }, { across: boolean; down: boolean }]>([
    ['a short, narrow diff needs none', { width: 300, height: 200 }, { across: false, down: false }],
    ['exactly the room needs none', { width: 600, height: 558 }, { across: false, down: false }],
    ['a tall diff needs one down', { width: 300, height: 5000 }, { across: false, down: true }],
    ['a wide, short diff needs one across', { width: 2000, height: 200 }, { across: true, down: false }],
    ['both ways needs both', { width: 2000, height: 5000 }, { across: true, down: true }],
    ['the bar down takes the room a nearly full-width line had', { width: 595, height: 5000 }, { across: true, down: true }],
    ['the bar across takes the room a nearly full-height diff had', { width: 2000, height: 550 }, { across: true, down: true }],
  ])('%s', (_name, content, bars) => {
    expect(scrollbarsFor(content, room)).toEqual(bars);
  });

  it('an engine that overlays its bars leaves the room whole', () => {
    expect(scrollbarsFor({ width: 595, height: 5000 }, { ...room, bar: 0 })).toEqual({ across: false, down: true });
    expect(scrollbarsFor({ width: 2000, height: 550 }, { ...room, bar: 0 })).toEqual({ across: true, down: false });
  });
});
