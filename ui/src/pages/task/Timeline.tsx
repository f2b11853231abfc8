import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useWindowVirtualizer } from '@tanstack/react-virtual';
import { useDocumentTop, useKeyboardRows, usePageKeys } from '../../components/virtual';
import type { RunEvent } from '../../lib/types';
import { hasToggle, TimelineItem } from './TimelineItem';

/** An entry's height before it is measured: one line of message and the padding. */
const estimateEntry = () => 52;

// The run events of a task, with a last row while the task is active. The
// timeline scrolls with the window and puts only the entries in view in the
// page, so a long run with thousands of events opens and streams smoothly.
export function Timeline({ events, working }: { events: RunEvent[]; working: string | null }) {
  const list = useRef<HTMLDivElement>(null);
  const top = useDocumentTop(list);
  // Kept here rather than in each entry, so an entry scrolled out of the page
  // and back is still expanded.
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const toggle = useCallback(
    (id: string) =>
      setExpanded((old) => {
        const next = new Set(old);
        if (!next.delete(id)) next.add(id);
        return next;
      }),
    [],
  );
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

  // Each new event, and each return to the tab (a new timeline), brings the
  // end of the timeline into view; the virtualizer keeps at it while the
  // entries near the end are measured.
  useEffect(() => {
    if (count > 0) virtualizer.scrollToIndex(count - 1, { align: 'end' });
    // Only a change in the number of events moves the view; the working row
    // coming or going does not.
  }, [events.length]);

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
