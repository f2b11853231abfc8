import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useWindowVirtualizer, type Virtualizer } from '@tanstack/react-virtual';
import { useDocumentTop, useKeyboardRows, usePageKeys } from '../../components/virtual';
import type { RunEvent } from '../../lib/types';
import { hasToggle, TimelineItem } from './TimelineItem';

/** An entry's height before it is measured: one line of message and the padding. */
const estimateEntry = () => 52;

/** How far below the window the end of the timeline may lie for a reader still at the end: about a line of its text. */
const END_SLACK = 24;

/**
 * Keeps the end of the timeline in view as events arrive, while the reader
 * is at the end. A reader who scrolls up and away from it (the wheel, Home,
 * PageUp, the scroll bar, Tab to an earlier entry) stays where they are as
 * events arrive; back at the end, by a scroll or as the entries below are
 * measured smaller, the view follows again, and so it does on a new timeline
 * (the task opened, or its tab chosen again). Only a move up counts as
 * leaving: the view's own moves towards the end, and the corrections as
 * entries near it are measured, leave the reader following. Answers the
 * function an entry's toggle calls: a reader who expands an entry at the end
 * reads it there, unless the end is still in view once it has its new height.
 */
function useFollowEnd(virtualizer: Virtualizer<Window, Element>, count: number, events: number) {
  const following = useRef(true);
  // While an entry that was just toggled is measured, the end's place is not yet known.
  const toggling = useRef(false);
  const atEnd = useCallback(
    () => virtualizer.getTotalSize() + virtualizer.options.scrollMargin - (window.scrollY + window.innerHeight) <= END_SLACK,
    [virtualizer],
  );
  useEffect(() => {
    let lastY = window.scrollY;
    const onScroll = () => {
      const y = window.scrollY;
      if (atEnd()) following.current = true;
      else if (y < lastY) following.current = false;
      lastY = y;
    };
    window.addEventListener('scroll', onScroll, { passive: true });
    return () => window.removeEventListener('scroll', onScroll);
  }, [atEnd]);

  // The timeline renders again whenever an entry is measured: a reader whom
  // that leaves within reach of the end is back at it.
  useLayoutEffect(() => {
    if (!following.current && !toggling.current && atEnd()) following.current = true;
  });

  // The virtualizer keeps at it while the entries near the end are measured.
  useEffect(() => {
    if (following.current && count > 0) virtualizer.scrollToIndex(count - 1, { align: 'end' });
    // Only a change in the number of events moves the view; the working row
    // coming or going does not.
  }, [events]);

  // Asked again two frames on, once the entry is measured and laid out.
  return useCallback(() => {
    following.current = false;
    toggling.current = true;
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        toggling.current = false;
        if (atEnd()) following.current = true;
      }),
    );
  }, [atEnd]);
}

// The run events of a task, with a last row while the task is active. The
// timeline scrolls with the window and puts only the entries in view in the
// page, so a long run with thousands of events opens and streams smoothly.
export function Timeline({ events, working }: { events: RunEvent[]; working: string | null }) {
  const list = useRef<HTMLDivElement>(null);
  const top = useDocumentTop(list);
  // Kept here rather than in each entry, so an entry scrolled out of the page
  // and back is still expanded.
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const count = events.length + (working !== null ? 1 : 0);
  // Stable callbacks: a new one makes the virtualizer lay out every entry again.
  const getItemKey = useCallback((index: number) => (index < events.length ? events[index].id : 'working'), [events]);
  // The entries with a toggle stay reachable by Tab wherever the view is.
  const toggles = useMemo(() => events.flatMap((event, index) => (hasToggle(event) ? [index] : [])), [events]);
  const { rangeExtractor, focusHandlers } = useKeyboardRows(getItemKey, count, toggles);
  const virtualizer = useWindowVirtualizer({
    count,
    estimateSize: estimateEntry,
    overscan: 8,
    scrollMargin: top,
    getItemKey,
    rangeExtractor,
  });
  usePageKeys(virtualizer);
  const reading = useFollowEnd(virtualizer, count, events.length);
  const toggle = useCallback(
    (id: string) => {
      reading();
      setExpanded((old) => {
        const next = new Set(old);
        if (!next.delete(id)) next.add(id);
        return next;
      });
    },
    [reading],
  );

  return (
    <div ref={list} className="timeline" role="list" aria-label="执行时间线" style={{ height: virtualizer.getTotalSize() }}>
      {virtualizer.getVirtualItems().map((item) => (
        <div
          key={item.key}
          ref={virtualizer.measureElement}
          data-index={item.index}
          role="listitem"
          aria-setsize={count}
          aria-posinset={item.index + 1}
          className="tl-row"
          style={{ transform: `translateY(${item.start - virtualizer.options.scrollMargin}px)` }}
          {...focusHandlers(getItemKey(item.index))}
        >
          {item.index < events.length ? (
            <TimelineItem event={events[item.index]} first={item.index === 0} expanded={expanded.has(events[item.index].id)} onToggle={toggle} />
          ) : (
            <div className="tl-working">
              <span className="pulse-dot" aria-hidden />
              {working}
            </div>
          )}
        </div>
      ))}
    </div>
  );
}
