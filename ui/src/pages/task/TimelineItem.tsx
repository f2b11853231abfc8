import { AlertTriangle, Bot, Check, FileText, Globe, ShieldAlert, Terminal, User } from 'lucide-react';
import { memo, type ReactNode } from 'react';
import { Button } from '../../components/controls';
import { formatClockTime } from '../../lib/format';
import { isDetailLong } from '../../lib/rules';
import type { RunEvent } from '../../lib/types';

const KIND_ICONS: Record<string, ReactNode> = {
  status: <Check size={15} aria-hidden />,
  assistant: <Bot size={15} aria-hidden />,
  user: <User size={15} aria-hidden />,
  file: <FileText size={15} aria-hidden />,
  shell: <Terminal size={15} aria-hidden />,
  api: <Globe size={15} aria-hidden />,
  approval: <ShieldAlert size={15} aria-hidden />,
  error: <AlertTriangle size={15} aria-hidden />,
};

// Whether an event's detail is long enough to be clamped behind a toggle, asked
// once per event: the timeline asks again for every event each time one arrives.
const longDetails = new WeakMap<RunEvent, boolean>();

/** Whether the event's entry has a toggle; the timeline keeps these entries reachable by Tab. */
export function hasToggle(event: RunEvent): boolean {
  let long = longDetails.get(event);
  if (long === undefined) {
    long = event.detail !== null && isDetailLong(event.detail);
    longDetails.set(event, long);
  }
  return long;
}

interface TimelineItemProps {
  event: RunEvent;
  /** The timeline's first entry, drawn without a rule above it. */
  first: boolean;
  /** Whether a long detail is shown whole. */
  expanded: boolean;
  onToggle: (eventId: string) => void;
}

export const TimelineItem = memo(function TimelineItem({ event, first, expanded, onToggle }: TimelineItemProps) {
  const prose = event.kind === 'assistant' || event.kind === 'user';
  const long = hasToggle(event);
  return (
    <div className={`tl-item tl-kind-${event.kind}${first ? ' tl-first' : ''}`}>
      <span className="tl-icon">{KIND_ICONS[event.kind] ?? null}</span>
      <div className="tl-body">
        <div className={prose ? 'tl-message prose' : 'tl-message'}>{event.message}</div>
        {event.detail !== null && event.detail !== '' ? (
          <div className={long && !expanded ? 'tl-detail clamped' : 'tl-detail'}>
            <pre className="pre">{event.detail}</pre>
            {long ? (
              <Button variant="text" small onClick={() => onToggle(event.id)}>
                {expanded ? '收起' : '展开全部'}
              </Button>
            ) : null}
          </div>
        ) : null}
      </div>
      <time className="tl-time" dateTime={event.createdAt}>
        {formatClockTime(event.createdAt)}
      </time>
    </div>
  );
});
