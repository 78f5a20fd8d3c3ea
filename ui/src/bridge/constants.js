// Values shared by every part of the bridge.

export const terminalStatuses = Object.freeze(["ready", "succeeded", "failed", "cancelled", "interrupted"]);
export const directoryInputs = Object.freeze(["osgb", "filegdb"]);
export const deferredFormats = Object.freeze(["dwg", "dgn", "rvt", "revit", "catia"]);
export const manifestDirectionStatuses = Object.freeze(["implemented", "validated", "released"]);
export const statusRank = Object.freeze({ implemented: 1, validated: 2, released: 3, static: 0 });

export const previewableFormats = Object.freeze(["3dtiles", "glb", "gltf"]);
