/** Replaces the element with the record's id in place, else inserts it at the front or the end. */
export function upsertById<T extends { id: string }>(list: T[], record: T, atFront: boolean): T[] {
  const index = list.findIndex((item) => item.id === record.id);
  if (index >= 0) {
    const next = list.slice();
    next[index] = record;
    return next;
  }
  return atFront ? [record, ...list] : [...list, record];
}

/** Appends run events that belong to the task and are not yet present. */
export function appendEvent<T extends { id: string; taskId: string }>(events: T[], event: T, taskId: string): T[] {
  if (!event || event.taskId !== taskId) return events;
  if (events.some((e) => e.id === event.id)) return events;
  return [...events, event];
}
