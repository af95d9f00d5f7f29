# npm_install_locked FOLDER: installs the npm packages of FOLDER's package-lock.json with
# `npm ci`, unless FOLDER/node_modules already holds every package of the lock at its locked
# version. So a second set-up needs no registry, and a changed lock, a package removed or one
# at another version installs anew. Sourced by scripts/setup.sh.
npm_install_locked() {
  local folder="$1"
  if [ ! -f "$folder/package-lock.json" ]; then
    echo "npm_install_locked: $folder has no package-lock.json" >&2
    return 1
  fi
  # Every locked package (not the folder's own entry, not a link) must stand in node_modules at
  # its version; an optional one may be absent, as npm leaves out those for other systems.
  if node - "$folder" <<'JS'; then
const fs = require("fs");
const path = require("path");
const folder = process.argv[2];
const lock = JSON.parse(fs.readFileSync(path.join(folder, "package-lock.json"), "utf8"));
if (!lock.packages) process.exit(1);  // an old lock without the package list
for (const [where, entry] of Object.entries(lock.packages)) {
  if (where === "" || entry.link) continue;
  let installed;
  try {
    installed = JSON.parse(fs.readFileSync(path.join(folder, where, "package.json"), "utf8"));
  } catch {
    if (entry.optional) continue;
    process.exit(1);
  }
  if (installed.version !== entry.version) process.exit(1);
}
JS
    return 0
  fi
  (cd "$folder" && npm ci --no-audit --no-fund --loglevel=error)
}
