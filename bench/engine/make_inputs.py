#!/usr/bin/env python3
"""Writes the benchmark inputs: cloud.csv (x,y,z,r,g,b, about N MB) and places.geojson (N points)."""
import json
import os
import random
import sys


def write_cloud(path, megabytes):
    target = megabytes * 1_000_000
    if os.path.exists(path) and abs(os.path.getsize(path) - target) < target * 0.02:
        return
    rng = random.Random(42)
    with open(path, "w") as out:
        out.write("x,y,z,r,g,b\n")
        written = 0
        while written < target:
            lines = []
            for _ in range(10000):
                # A terrain-like surface over 2 km x 2 km with some scatter above it.
                x = rng.uniform(0, 2000)
                y = rng.uniform(0, 2000)
                z = 50 + 0.01 * x + 5 * ((x // 100) % 2) + rng.uniform(0, 3)
                lines.append(f"{x:.3f},{y:.3f},{z:.3f},{rng.randrange(256)},{rng.randrange(256)},{rng.randrange(256)}\n")
            chunk = "".join(lines)
            out.write(chunk)
            written += len(chunk)


def write_places(path, count):
    if os.path.exists(path) and os.path.getsize(path) > count * 50:
        return
    rng = random.Random(7)
    with open(path, "w") as out:
        out.write('{"type":"FeatureCollection","features":[\n')
        for i in range(count):
            feature = {
                "type": "Feature",
                "properties": {"id": i, "name": f"place {i}", "value": round(rng.uniform(0, 1000), 3)},
                "geometry": {"type": "Point", "coordinates": [round(rng.uniform(73, 135), 6), round(rng.uniform(18, 53), 6)]},
            }
            out.write(("," if i else "") + json.dumps(feature, separators=(",", ":")) + "\n")
        out.write("]}\n")


if __name__ == "__main__":
    work, megabytes, features = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    write_cloud(os.path.join(work, "cloud.csv"), megabytes)
    write_places(os.path.join(work, "places.geojson"), features)
