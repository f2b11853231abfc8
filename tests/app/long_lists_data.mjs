// The test bridge with long data in it, for the window tests: a scripted model
// API, a run of about three thousand events and a diff of two thousand files.
// Prints one JSON line { pageUrl, timeline: {title, events}, diff: {title, files} }
// once ready, and stops the bridge and the API when its standard input ends.
//
//   KORVALE_TESTBRIDGE=<korvale-testbridge> node tests/app/long_lists_data.mjs
import { startBridge, startFakeApi, tempDir, writeFiles } from '../../ui/e2e/harness.js';
import { longRunTask, wideDiffTask } from '../../ui/e2e/long_data.js';
import { rmSync } from 'node:fs';

const FILES = 2000;
const bridge = await startBridge();
const api = await startFakeApi();
const projectDir = tempDir('project');
try {
  writeFiles(projectDir, { 'README.md': '# long lists\n' });
  const provider = await bridge.invoke('save_provider', {
    input: { name: '长列表网关', baseUrl: api.origin, authType: 'bearer', defaultModel: 'fake-model', maxTokens: 8192, modelCatalogUrl: '', defaultEffort: '', token: 'sk-test-long-lists' },
  });
  const project = await bridge.invoke('add_project', { path: projectDir });
  const ids = { project: project.id, provider: provider.id };
  const timeline = await longRunTask(bridge, api, ids, '长时间线');
  const diff = await wideDiffTask(bridge, api, ids, '多文件变更', { files: FILES });
  process.stdout.write(
    `${JSON.stringify({ pageUrl: bridge.pageUrl, timeline: { title: timeline.task.title, events: timeline.events }, diff: { title: diff.title, files: FILES } })}\n`,
  );
  process.stdin.resume();
  await new Promise((resolve) => process.stdin.on('end', resolve));
} finally {
  await api.stop().catch(() => {});
  await bridge.stop().catch(() => {});
  rmSync(projectDir, { recursive: true, force: true });
}
