// Input files for conversions through the test host, written to a temporary directory.
import { mkdtemp, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

const CORNERS = ["-1 0 0", "3 0 0", "3 2 0", "-1 2 0", "-1 0 1", "3 0 1", "3 2 1", "-1 2 1"];
const FACES = ["1 4 3 2", "5 6 7 8", "1 2 6 5", "4 8 7 3", "1 5 8 4", "2 3 7 6"];
const FACE_NORMALS = ["0 0 -1", "0 0 1", "0 -1 0", "0 1 0", "-1 0 0", "1 0 0"];

// A box from (-1, 0, 0) to (3, 2, 1) as a Wavefront OBJ; with normals, each face lit by its own.
export function boxObj({ normals = false } = {}) {
  const lines = CORNERS.map((c) => "v " + c);
  if (normals) lines.push(...FACE_NORMALS.map((n) => "vn " + n));
  FACES.forEach((face, i) => {
    const corners = face.split(" ");
    lines.push("f " + (normals ? corners.map((c) => `${c}//${i + 1}`) : corners).join(" "));
  });
  return lines.join("\n") + "\n";
}

// A new temporary directory holding files (name -> contents).
export async function inputDir(prefix, files) {
  const dir = await mkdtemp(path.join(os.tmpdir(), prefix));
  for (const [name, contents] of Object.entries(files)) await writeFile(path.join(dir, name), contents);
  return dir;
}
