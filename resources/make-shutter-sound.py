#!/usr/bin/env python3
"""Makes shutter.wav, the sound a photo makes: two short clicks of filtered noise, the second
softer, as a shutter opens and closes. Deterministic, so the file is the same on every run."""
import math
import random
import struct
import sys
import wave

RATE = 48000


def click(length, decay, gain, rng):
    out, low = [], 0.0
    for i in range(int(length * RATE)):
        # A one-pole low-pass takes the hiss off the noise.
        low += 0.35 * (rng.uniform(-1.0, 1.0) - low)
        out.append(gain * low * math.exp(-i / (decay * RATE)))
    return out


def main(path):
    rng = random.Random(20270104)
    samples = click(0.012, 0.0025, 0.9, rng)
    samples += [0.0] * int(0.045 * RATE)
    samples += click(0.016, 0.004, 0.6, rng)
    samples += [0.0] * int(0.02 * RATE)
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(b"".join(struct.pack("<h", int(max(-1, min(1, s)) * 32767))
                                 for s in samples))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "shutter.wav")
