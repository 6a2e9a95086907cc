// Small timing helpers of the page: a debounce that fires after the last call and
// a gate that fires once after the first call, each with at most one timer.

export function trailing(ms, fn) {
  let timer = null;
  return () => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      fn();
    }, ms);
  };
}

export function leading(ms, fn) {
  let timer = null;
  return () => {
    if (timer !== null) return;
    timer = setTimeout(() => {
      timer = null;
      fn();
    }, ms);
  };
}

// Subscribes to each event of the table in order, awaiting each one. A failed
// subscription is reported and the next ones are still attempted, so one broken
// name cannot silently take every later event away from the page.
export async function subscribeAll(listen, table, report) {
  const stops = [];
  for (const [name, handler] of table) {
    if (typeof name === 'function') {
      await name();
      continue;
    }
    try {
      stops.push(await listen(name, handler));
    } catch (e) {
      report(name, e);
    }
  }
  return stops;
}
