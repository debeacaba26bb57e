#!/usr/bin/env python3
# Reference models of the two palette quantizers, written from their published description and kept
# apart from the library's code: the tests compare the library's palettes with what these print.
#   quant_reference.py neuquant PPM COLOURS QUALITY   -> "palette r g b ...", then "index r g b i" per
#                                                        distinct colour of the picture
#   quant_reference.py mediancut PPM COLOURS          -> "box lr lg lb ur ug ub r g b" per box
import sys


def read_ppm(path):
    data = open(path, 'rb').read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    w, h = int(fields[1]), int(fields[2])
    px = [tuple(data[pos + 3 * i:pos + 3 * i + 3]) for i in range(w * h)]
    return w, h, px


def tdiv(a, b):
    # integer division truncating toward zero
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def neuquant(w, h, px, n, quality):
    pixels = w * h
    if quality == -1:
        factor = 1 if pixels < 2000 else min(30, max(1, round((pixels - 2000) * 13.0 / 148000.0 + 2.0)))
    else:
        factor = int((100 - quality) / 100.0 * 29) + 1
    alphadec = 30 + (factor - 1) // 3
    net = [[i * 4096 // n] * 3 for i in range(n)]  # blue, green, red in 1/16
    freq = [65536 // n] * n
    bias = [0] * n
    length = pixels * 3
    samples = length // (3 * factor)
    delta = max(1, samples // 100)
    alpha = 1024
    radius = (n // 8) * 64

    def rad_of(radius):
        return radius >> 6 if radius >= 128 else 0

    def powers(alpha, rad):
        return [alpha * (((rad * rad - k * k) * 256) // (rad * rad)) for k in range(rad)]

    rad = rad_of(radius)
    power = powers(alpha, rad)
    step = 499 if length % 499 else 491 if length % 491 else 487 if length % 487 else 503
    p = 0
    i = 0
    while i < samples:
        r, g, b = px[p]
        s = (b * 16, g * 16, r * 16)
        bestd = bestbd = 1 << 40
        best = win = 0
        for j in range(n):
            d = sum(abs(c - t) for c, t in zip(net[j], s))
            if d < bestd:
                bestd, best = d, j
            bd = d - (bias[j] >> 12)
            if bd < bestbd:
                bestbd, win = bd, j
            bf = freq[j] >> 10
            freq[j] -= bf
            bias[j] += bf * 1024
        freq[best] += 64
        bias[best] -= 65536
        net[win] = [c - tdiv((c - t) * alpha, 1024) for c, t in zip(net[win], s)]
        if rad > 0:
            lo, hi = max(-1, win - rad), min(n, win + rad)
            for k in range(1, rad):
                for j in (win + k, win - k):
                    if lo < j < hi:
                        net[j] = [c - tdiv((c - t) * power[k], 262144) for c, t in zip(net[j], s)]
        p += step
        while p >= pixels:
            p -= pixels
        i += 1
        if i % delta == 0:
            alpha -= alpha // alphadec
            radius -= radius // 30
            rad = rad_of(radius)
            power = powers(alpha, rad)
    net = [[min(255, max(0, (c + 8) >> 4)) for c in nb] + [j] for j, nb in enumerate(net)]
    palette = [(nb[2], nb[1], nb[0]) for nb in net]
    # the green index over the neurons sorted by green (selection sort, as the description has it)
    green = [0] * 256
    previous = start = 0
    for i in range(n):
        small = min(range(i, n), key=lambda j: (net[j][1], j))
        net[i], net[small] = net[small], net[i]
        v = net[i][1]
        if v != previous:
            green[previous] = (start + i) >> 1
            for x in range(previous + 1, v):
                green[x] = i
            previous, start = v, i
    green[previous] = (start + n - 1) >> 1
    for x in range(previous + 1, 256):
        green[x] = n - 1

    def search(r, g, b):
        bestd, found = 1000, -1
        i = green[g]
        j = i - 1
        while i < n or j >= 0:
            if i < n:
                d = net[i][1] - g
                if d >= bestd:
                    i = n
                else:
                    nb = net[i]
                    i += 1
                    d = abs(d) + abs(nb[0] - b)
                    if d < bestd:
                        d += abs(nb[2] - r)
                        if d < bestd:
                            bestd, found = d, nb[3]
            if j >= 0:
                d = g - net[j][1]
                if d >= bestd:
                    j = -1
                else:
                    nb = net[j]
                    j -= 1
                    d = abs(d) + abs(nb[0] - b)
                    if d < bestd:
                        d += abs(nb[2] - r)
                        if d < bestd:
                            bestd, found = d, nb[3]
        return found

    print('palette ' + ' '.join('%d %d %d' % c for c in palette))
    for c in sorted(set(px)):
        print('index %d %d %d %d' % (c + (search(*c),)))


def mediancut(w, h, px, n):
    pixels = w * h
    hist = {}
    sums = {}
    proj = [[0] * 32 for _ in range(3)]
    for r, g, b in px:
        cell = (r >> 3, g >> 3, b >> 3)
        hist[cell] = hist.get(cell, 0) + 1
        s = sums.setdefault(cell, [0, 0, 0])
        s[0] += r
        s[1] += g
        s[2] += b
        for a in range(3):
            proj[a][cell[a]] += 1

    def stats(box):
        box['score'] = 0.0
        if box['count'] == 0:
            return
        score = 0.0
        for a in range(3):
            s1 = s2 = 0.0
            for j in range(box['lo'][a], box['hi'][a]):
                c = float(box['proj'][a][j])
                s1 += j * c
                s2 += float(j) * j * c
            mean = s1 / box['count']
            box['mean'][a] = mean
            score += s2 - mean * mean * box['count']
        box['score'] = score / float(pixels)

    def copy(box):
        return {'count': box['count'], 'proj': [list(p) for p in box['proj']], 'lo': list(box['lo']),
                'hi': list(box['hi']), 'mean': list(box['mean']), 'score': box['score']}

    no_split = 17523.6

    def split_axis(box, axis):
        lo, hi = box['lo'][axis], box['hi'][axis]
        if lo + 1 >= hi:
            return no_split, None, None
        m, total, count = box['mean'][axis], box['count'], box['proj'][axis]
        start, end = max(lo, round((lo + m) * 0.5)), min(hi - 1, round((hi + m) * 0.5))
        below = sum(count[lo:start])
        best, best_pos, best_count, partial = -1.0, start, total, 0.0
        for e in range(start, end + 1):
            below += count[e]
            if below == total:
                break
            partial += count[e] * float(e) / total
            score = float(below) / float(total - below) * (m - partial) * (m - partial)
            if score > best:
                best, best_pos, best_count = score, e, below
        if best_count == 0 or best_count >= total:
            return no_split, None, None
        lower, upper = copy(box), copy(box)
        lower['count'], upper['count'] = best_count, total - best_count
        lower['hi'][axis] = upper['lo'][axis] = best_pos + 1
        lower['proj'] = [[0] * 32 for _ in range(3)]
        for cell, c in hist.items():
            if all(lower['lo'][a] <= cell[a] < lower['hi'][a] for a in range(3)):
                for a in range(3):
                    lower['proj'][a][cell[a]] += c
                    upper['proj'][a][cell[a]] -= c
        for part in (lower, upper):
            for a in range(3):
                l, u = part['lo'][a], part['hi'][a]
                while l < u and part['proj'][a][l] == 0:
                    l += 1
                while u > l and part['proj'][a][u - 1] == 0:
                    u -= 1
                part['lo'][a], part['hi'][a] = l, u
            stats(part)
        return lower['score'] + upper['score'], lower, upper

    box0 = {'count': pixels, 'proj': proj, 'lo': [0, 0, 0], 'hi': [32, 32, 32], 'mean': [0.0] * 3, 'score': 0.0}
    stats(box0)
    boxes = [box0]
    limit = min(n, 256)
    while len(boxes) < limit:
        pick, best = -1, 0.0
        for b, box in enumerate(boxes):
            if box['score'] > best:
                pick, best = b, box['score']
        if pick < 0:
            break
        box = boxes[pick]
        tried = [split_axis(box, a) for a in range(3)] if box['score'] != 0 and box['count'] else []
        s = [t[0] for t in tried]
        axis = None
        if s:
            if s[0] < no_split and s[0] <= s[1] and s[0] <= s[2]:
                axis = 0
            elif s[1] < no_split and s[1] <= s[2]:
                axis = 1
            elif s[2] < no_split:
                axis = 2
        if axis is None:
            box['score'] = 0.0
            continue
        boxes[pick] = tried[axis][1]
        boxes.append(tried[axis][2])
    for box in boxes:
        total = [0, 0, 0, 0]
        for cell, c in hist.items():
            if all(box['lo'][a] <= cell[a] < box['hi'][a] for a in range(3)):
                for k in range(3):
                    total[k] += sums[cell][k]
                total[3] += c
        mean = [(total[k] + total[3] // 2) // total[3] for k in range(3)]
        print('box %d %d %d %d %d %d %d %d %d' % tuple(box['lo'] + box['hi'] + mean))


if __name__ == '__main__':
    w, h, px = read_ppm(sys.argv[2])
    if sys.argv[1] == 'neuquant':
        neuquant(w, h, px, int(sys.argv[3]), int(sys.argv[4]))
    else:
        mediancut(w, h, px, int(sys.argv[3]))
