// What every interop script does first: skip when the js packages it needs are
// not installed (scripts/setup.sh installs them), and read its options.
import { existsSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))

// Exits with 77, ctest's code for a skipped test, unless node_modules holds the
// package named by these path segments.
export function skipUnlessInstalled (...segments) {
  if (!existsSync(join(here, 'node_modules', ...segments))) {
    console.log('skipped: run npm ci in p2p/interop (scripts/setup.sh does)')
    process.exit(77)
  }
}

// The value after `name` on the command line, or `fallback`.
export function option (name, fallback) {
  const args = process.argv.slice(2)
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : fallback
}
