// The test bridge with long data in it, for the window tests: a scripted model
// API, a run of about three thousand events, a diff of two thousand files, a
// live run that records a batch of events at each "next" line on standard
// input, and a run waiting for approval of a command of 62 lines. Prints one
// JSON line { pageUrl, timeline: {title, events}, diff: {title, files},
// live: {title, batch}, approval: {title} } once ready, one line "next" for
// each batch let go, and stops the bridge and the API when its standard input
// ends.
//
//   KORVALE_TESTBRIDGE=<korvale-testbridge> node tests/app/long_lists_data.mjs
import { startBridge, startFakeApi, tempDir, writeFiles } from '../../ui/e2e/harness.js';
import { liveRunTask, longCommandTask, longRunTask, wideDiffTask } from '../../ui/e2e/long_data.js';
import { rmSync } from 'node:fs';
import { createInterface } from 'node:readline';

const FILES = 2000;
const bridge = await startBridge();
const api = await startFakeApi();
const projectDir = tempDir('project');
let live = null;
try {
  writeFiles(projectDir, { 'README.md': '# long lists\n' });
  const provider = await bridge.invoke('save_provider', {
    input: { name: '长列表网关', baseUrl: api.origin, authType: 'bearer', defaultModel: 'fake-model', maxTokens: 8192, modelCatalogUrl: '', defaultEffort: '', token: 'sk-test-long-lists' },
  });
  const project = await bridge.invoke('add_project', { path: projectDir });
  const ids = { project: project.id, provider: provider.id };
  const timeline = await longRunTask(bridge, api, ids, '长时间线');
  const diff = await wideDiffTask(bridge, api, ids, '多文件变更', { files: FILES });
  live = await liveRunTask(bridge, api, ids, '实时时间线');
  const approval = await longCommandTask(bridge, api, ids, '长命令审批');
  process.stdout.write(
    `${JSON.stringify({
      pageUrl: bridge.pageUrl,
      timeline: { title: timeline.task.title, events: timeline.events },
      diff: { title: diff.title, files: FILES },
      live: { title: live.task.title, batch: live.batch },
      approval: { title: approval.title },
    })}\n`,
  );
  for await (const line of createInterface({ input: process.stdin })) {
    if (line.trim() === 'next') {
      live.next();
      process.stdout.write('next\n');
    }
  }
} finally {
  live?.finish();
  await api.stop().catch(() => {});
  await bridge.stop().catch(() => {});
  rmSync(projectDir, { recursive: true, force: true });
}
