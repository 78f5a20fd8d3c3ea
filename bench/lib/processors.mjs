// The processors this run may use (a `taskset` limit counts), not the machine's, with the load average.
import { readFileSync } from "node:fs";
import os from "node:os";

export function runConditions() {
  const mask = /Cpus_allowed_list:\s*(\S+)/.exec(readFileSync("/proc/self/status", "utf8"))?.[1] ?? "?";
  const load = os.loadavg().map((v) => v.toFixed(2)).join(" ");
  return `load average ${load} on ${os.availableParallelism()} usable processors (affinity ${mask})`;
}
