#!/usr/bin/env python3
"""Writes the engine benchmark's inputs into a work directory, each only when it is not there yet:

  mesh-<T>.obj     a wavy surface of T triangles with normals and texture coordinates
  places-<N>.geojson  N named points (longitude, latitude)
  cloud-<P>.las    P points, LAS 1.2 point format 2 (RGB), a terrain-like surface over 2 km
  cloud-<P>.csv    the same points as x,y,z,r,g,b text

Usage: make_inputs.py WORK FEATURES POINTS TRIANGLES...
"""
import json
import math
import os
import random
import struct
import sys


def fresh(path):
    return not os.path.exists(path) or os.path.getsize(path) == 0


def write_mesh(path, triangles):
    if not fresh(path):
        return
    # A grid of cols x rows quads, two triangles each, over a gently waving surface.
    cols = max(1, int(math.sqrt(triangles / 2)))
    rows = max(1, triangles // (2 * cols))
    tmp = path + ".part"
    with open(tmp, "w") as out:
        lines = []
        for j in range(rows + 1):
            for i in range(cols + 1):
                x, y = i * 0.1, j * 0.1
                z = math.sin(x) * math.cos(y)
                nx, ny = -math.cos(x) * math.cos(y), math.sin(x) * math.sin(y)
                norm = math.sqrt(nx * nx + ny * ny + 1)
                lines.append(f"v {x:.4f} {z:.5f} {y:.4f}\nvn {nx / norm:.4f} {1 / norm:.4f} {ny / norm:.4f}\n"
                             f"vt {i / cols:.5f} {j / rows:.5f}\n")
            if len(lines) > 100000:
                out.write("".join(lines))
                lines = []
        for j in range(rows):
            for i in range(cols):
                a = j * (cols + 1) + i + 1
                b, c, d = a + 1, a + cols + 2, a + cols + 1
                lines.append(f"f {a}/{a}/{a} {b}/{b}/{b} {c}/{c}/{c}\nf {a}/{a}/{a} {c}/{c}/{c} {d}/{d}/{d}\n")
            if len(lines) > 100000:
                out.write("".join(lines))
                lines = []
        out.write("".join(lines))
    os.replace(tmp, path)


def write_places(path, count):
    if not fresh(path):
        return
    rng = random.Random(7)
    tmp = path + ".part"
    with open(tmp, "w") as out:
        out.write('{"type":"FeatureCollection","features":[\n')
        for i in range(count):
            feature = {
                "type": "Feature",
                "properties": {"id": i, "name": f"place {i}", "value": round(rng.uniform(0, 1000), 3)},
                "geometry": {"type": "Point", "coordinates": [round(rng.uniform(73, 135), 6), round(rng.uniform(18, 53), 6)]},
            }
            out.write(("," if i else "") + json.dumps(feature, separators=(",", ":")) + "\n")
        out.write("]}\n")
    os.replace(tmp, path)


def cloud_points(count):
    """Points in millimetres: a terrain-like surface over 2 km x 2 km with some scatter above it."""
    rng = random.Random(42)
    rand = rng.random
    for _ in range(count):
        x = int(rand() * 2_000_000)
        y = int(rand() * 2_000_000)
        z = 50_000 + x // 100 + 5_000 * ((x // 100_000) % 2) + int(rand() * 3_000)
        rgb = rng.getrandbits(24)
        yield x, y, z, rgb >> 16, (rgb >> 8) & 255, rgb & 255


def write_las(path, count):
    if not fresh(path):
        return
    record = struct.Struct("<iiiHBBbBHHHH")  # format 2: 26 bytes
    header = bytearray(227)
    header[0:4] = b"LASF"
    header[24], header[25] = 1, 2
    struct.pack_into("<HIIB", header, 94, 227, 227, 0, 2)
    struct.pack_into("<HI", header, 105, record.size, count)
    struct.pack_into("<3d3d", header, 131, 0.001, 0.001, 0.001, 0.0, 0.0, 0.0)
    struct.pack_into("<6d", header, 179, 2000.0, 0.0, 2000.0, 0.0, 160.0, 0.0)
    tmp = path + ".part"
    with open(tmp, "wb") as out:
        out.write(header)
        batch = bytearray(record.size * 100000)
        n = 0
        for x, y, z, r, g, b in cloud_points(count):
            record.pack_into(batch, n * record.size, x, y, z, 0, 0, 0, 0, 0, 0, r * 257, g * 257, b * 257)
            n += 1
            if n == 100000:
                out.write(batch)
                n = 0
        out.write(batch[: n * record.size])
    os.replace(tmp, path)


def write_cloud_csv(path, count):
    if not fresh(path):
        return
    tmp = path + ".part"
    with open(tmp, "w") as out:
        out.write("x,y,z,r,g,b\n")
        lines = []
        for x, y, z, r, g, b in cloud_points(count):
            lines.append(f"{x // 1000}.{x % 1000:03d},{y // 1000}.{y % 1000:03d},{z // 1000}.{z % 1000:03d},{r},{g},{b}\n")
            if len(lines) == 100000:
                out.write("".join(lines))
                lines = []
        out.write("".join(lines))
    os.replace(tmp, path)


if __name__ == "__main__":
    work, features, points = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    for triangles in sys.argv[4:]:
        write_mesh(os.path.join(work, f"mesh-{triangles}.obj"), int(triangles))
    write_places(os.path.join(work, f"places-{features}.geojson"), features)
    write_las(os.path.join(work, f"cloud-{points}.las"), points)
    write_cloud_csv(os.path.join(work, f"cloud-{points}.csv"), points)
