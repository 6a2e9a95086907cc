// Prefetch of the media tiles near the visible part of one scroll container:
// a tile that stays within half a container height of the view for 250 ms has
// its thumbnail and first bytes fetched in the background, three jobs at most.
import { prefetchTasks } from './media_rules.js';

export const PREFETCH_DELAY_MS = 250;
export const PREFETCH_JOBS = 3;

export class MediaPrefetchQueue {
  // `isReady(item)` skips items that open at once already; `run(cmd, args)`
  // invokes a backend command. `observe` makes the observer (injected so that
  // the queue's rules can run without a page).
  constructor(root, { isReady, run, observe = defaultObserver }) {
    this.isReady = isReady;
    this.run = run;
    this.items = new Map();
    this.timers = new Map();
    this.queue = [];
    this.seen = new Set();
    this.running = 0;
    this.closed = false;
    this.observer = observe(root, (entries) => entries.forEach((e) => this.onEntry(e.target, e.isIntersecting)));
  }

  register(el, item) {
    if (this.closed) return;
    const known = this.items.has(el);
    this.items.set(el, item);
    if (!known) this.observer.observe(el);
  }

  unregister(el) {
    this.items.delete(el);
    this.cancelTimer(el);
    this.observer.unobserve(el);
  }

  onEntry(el, inside) {
    if (this.closed || !this.items.has(el)) return;
    if (inside) {
      if (this.timers.has(el)) return;
      this.timers.set(el, setTimeout(() => {
        this.timers.delete(el);
        const item = this.items.get(el);
        if (item) this.enqueue(item);
      }, PREFETCH_DELAY_MS));
      return;
    }
    this.cancelTimer(el);
    const item = this.items.get(el);
    const at = this.queue.indexOf(item);
    if (at >= 0) {
      this.queue.splice(at, 1);
      this.seen.delete(item.media_cid);
    }
  }

  cancelTimer(el) {
    const t = this.timers.get(el);
    if (t !== undefined) clearTimeout(t);
    this.timers.delete(el);
  }

  enqueue(item) {
    const cid = item?.media_cid;
    if (!cid || this.isReady(item) || this.seen.has(cid)) return;
    this.seen.add(cid);
    this.queue.push(item);
    this.pump();
  }

  pump() {
    while (this.running < PREFETCH_JOBS && this.queue.length) {
      const tasks = prefetchTasks(this.queue.shift());
      if (!tasks.length) continue;
      this.running += 1;
      this.job(tasks).finally(() => {
        this.running -= 1;
        if (!this.closed) this.pump();
      });
    }
  }

  async job(tasks) {
    for (const t of tasks) {
      try {
        await this.run(t.cmd, t.args);
      } catch {
        return;
      }
    }
  }

  // Running jobs finish; nothing new starts.
  close() {
    this.closed = true;
    this.observer.disconnect();
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
    this.items.clear();
    this.queue = [];
    this.seen.clear();
  }
}

function defaultObserver(root, callback) {
  return new IntersectionObserver(callback, { root, rootMargin: '50% 0px', threshold: 0.01 });
}
