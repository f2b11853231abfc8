// The page's side of the diff wheel probes (tests/app/wheel_probe.py in the
// window's engine, bench/diff_wheel_chromium.mjs in Chromium): evaluated in
// the test bridge's page, it finds and clicks things and records the frames
// while the diff is wheeled.
window.__probe = {
  find(selector, text) {
    for (const el of document.querySelectorAll(selector))
      if (text === undefined || (el.textContent ?? '').includes(text) || el.title === text) return el;
    return null;
  },
  // Resolves once the element shows, clicking it when asked.
  async until(selector, text, click, timeout = 60000) {
    const end = performance.now() + timeout;
    for (;;) {
      const el = this.find(selector, text);
      if (el) {
        if (click) {
          el.scrollIntoView({ block: 'center' });
          el.click();
        }
        return true;
      }
      if (performance.now() > end) throw new Error(`not shown: ${selector} ${text ?? ''}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  },
  // Chooses a listed file; resolves with the time from the click until the
  // second frame after its diff replaced the one shown (null when the file
  // was already chosen).
  async choose(path) {
    await this.until('[role=option]', path);
    const old = document.querySelector('.diff-view');
    const option = this.find('[role=option]', path);
    if (option.getAttribute('aria-selected') === 'true') return null;
    option.scrollIntoView({ block: 'center' });
    const t0 = performance.now();
    option.click();
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    for (;;) {
      await frame();
      const view = document.querySelector('.diff-view');
      if (view !== old && view?.querySelector('.diff-line')) break;
    }
    await frame();
    return performance.now() - t0;
  },
  // Scrolls the diff to a line; resolves with the diff's box in the page.
  async place(line) {
    const view = document.querySelector('.diff-view');
    view.scrollTop = line * 19;
    await this.frames();
    const r = view.getBoundingClientRect();
    return [r.left, r.top, r.width, r.height];
  },
  frames() {
    return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(performance.now()))));
  },
  // Records every frame from now until the diff has scrolled and then not
  // moved for `still` ms (a passive listener would be enough to change how
  // an engine scrolls, so none is added).
  watch(still) {
    const view = document.querySelector('.diff-view');
    const rec = { frames: [], tops: [], start: view.scrollTop };
    this.rec = rec;
    rec.done = new Promise((resolve) => {
      let lastMove = null;
      let lastTop = view.scrollTop;
      const begin = performance.now();
      const tick = (now) => {
        rec.frames.push(now);
        if (view.scrollTop !== lastTop) {
          lastTop = view.scrollTop;
          lastMove = now;
          rec.tops.push(lastTop);
        }
        if ((lastMove !== null && now - lastMove > still) || now - begin > 30000) resolve();
        else requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
  },
  async result() {
    const rec = this.rec;
    await rec.done;
    const gaps = rec.frames.slice(1).map((t, i) => Math.round((t - rec.frames[i]) * 10) / 10);
    const lowest = Math.max(rec.start, ...rec.tops);
    return { gaps_ms: gaps, down_px: lowest - rec.start, up_px: lowest - rec.tops.at(-1) };
  },
};
