// Runs one browser test file under node's test runner, or skips it (exit 77)
// when the browser or its driver is missing outside CI; under CI a missing
// piece fails the run instead of skipping silently.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const file = process.argv[2];
const missing = [];
if (!existsSync('/usr/bin/chromium')) missing.push('/usr/bin/chromium');
try {
  createRequire(path.join(process.env.QZ_SOURCE_DIR || '.', 'package.json')).resolve('playwright-core');
} catch {
  missing.push('playwright-core in node_modules');
}
if (missing.length > 0) {
  console.error(`missing ${missing.join(', ')}: run scripts/install-deps.sh --test`);
  process.exit(process.env.CI === 'true' ? 1 : 77);
}
const run = spawnSync(process.execPath, ['--test', file], { stdio: 'inherit' });
process.exit(run.status ?? 1);
