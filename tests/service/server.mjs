// Command line of the local test mining service:
//   node tests/service/server.mjs [--port N] [--host 127.0.0.1] [--target <decimal>] [--hostile]
//                                 [--job-every-ms N] [--session-ttl-ms N]
// The first line printed is always "Tarsel test mining service at http://HOST:PORT".
import { startService, ACCOUNTS } from './service.mjs';

function usage(message) {
  process.stderr.write(`${message}\nusage: node server.mjs [--port N] [--host ADDRESS] [--target DECIMAL] `
    + '[--hostile] [--job-every-ms N] [--session-ttl-ms N]\n');
  process.exit(2);
}

const opts = { port: 8787, host: '127.0.0.1', hostile: false, jobEveryMs: 0, sessionTtlMs: 0 };
const args = process.argv.slice(2);
const whole = (name, text) => {
  if (!/^[0-9]+$/.test(text ?? '')) usage(`${name} needs a whole number, not '${text ?? ''}'`);
  return Number(text);
};
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  const next = () => (i + 1 < args.length ? args[++i] : usage(`${a} needs a value`));
  if (a === '--port') {
    opts.port = whole(a, next());
    if (opts.port > 65535) usage('--port must be at most 65535');
  } else if (a === '--host') opts.host = next();
  else if (a === '--target') opts.target = next();
  else if (a === '--hostile') opts.hostile = true;
  else if (a === '--job-every-ms') opts.jobEveryMs = whole(a, next());
  else if (a === '--session-ttl-ms') opts.sessionTtlMs = whole(a, next());
  else if (a === '--help' || a === '-h') usage('Local test mining service of Tarsel Miner.');
  else usage(`unknown option '${a}'`);
}

let svc;
try {
  svc = await startService(opts);
} catch (e) {
  process.stderr.write(`the test mining service could not start: ${e.message}\n`);
  process.exit(1);
}
process.stdout.write(`Tarsel test mining service at ${svc.url}\n`);
process.stdout.write(`  demo account: user name TRS-U0042, password ${ACCOUNTS['TRS-U0042'].password}\n`);
for (const [name, a] of Object.entries(ACCOUNTS)) {
  if (name !== 'TRS-U0042') process.stdout.write(`  also: ${name} / ${a.password} (${a.note})\n`);
}
if (opts.hostile) process.stdout.write('  hostile mode: replies carry markup, odd texts and broken numbers\n');

let stopping = false;
const stop = async () => {
  if (stopping) return;
  stopping = true;
  await svc.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
