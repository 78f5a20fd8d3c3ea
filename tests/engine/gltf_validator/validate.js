// Runs the Khronos glTF validator on each .glb or .gltf named (a folder: every one inside it) and
// prints one JSON line per file: {"path", "errors", "warnings", "messages"}, where messages are the
// errors as "CODE at pointer: message". Exits 2 when a file cannot be read at all.
'use strict';

const fs = require('fs');
const path = require('path');
const validator = require('gltf-validator');

function modelFiles(target) {
  if (!fs.statSync(target).isDirectory()) return [target];
  const found = [];
  for (const entry of fs.readdirSync(target, { withFileTypes: true })) {
    const full = path.join(target, entry.name);
    if (entry.isDirectory()) found.push(...modelFiles(full));
    else if (/\.(glb|gltf)$/i.test(entry.name)) found.push(full);
  }
  return found.sort();
}

async function validate(file) {
  const bytes = new Uint8Array(fs.readFileSync(file));
  const folder = path.dirname(file);
  const report = await validator.validateBytes(bytes, {
    uri: path.basename(file),
    maxIssues: 100,
    // Buffers and images are read beside the document, as a viewer would read them.
    externalResourceFunction: (uri) =>
      new Promise((resolve, reject) => {
        fs.readFile(path.join(folder, decodeURIComponent(uri)), (err, data) =>
          err ? reject(err.toString()) : resolve(new Uint8Array(data)));
      }),
  });
  const messages = report.issues.messages
    .filter((m) => m.severity === 0)
    .map((m) => `${m.code} at ${m.pointer || m.offset || '-'}: ${m.message}`);
  return {
    path: file,
    errors: report.issues.numErrors,
    warnings: report.issues.numWarnings,
    messages,
  };
}

(async () => {
  let failed = false;
  for (const target of process.argv.slice(2)) {
    let files;
    try {
      files = modelFiles(target);
    } catch (err) {
      console.log(JSON.stringify({ path: target, errors: 1, warnings: 0, messages: [String(err)] }));
      failed = true;
      continue;
    }
    for (const file of files) {
      try {
        console.log(JSON.stringify(await validate(file)));
      } catch (err) {
        console.log(JSON.stringify({ path: file, errors: 1, warnings: 0, messages: [String(err)] }));
        failed = true;
      }
    }
  }
  process.exit(failed ? 2 : 0);
})();
