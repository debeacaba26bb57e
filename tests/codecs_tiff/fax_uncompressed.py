#!/usr/bin/python3
# Writes 1-bit fax TIFFs whose rows switch to the uncompressed (literal bit) mode of the
# two-dimensional fax coding, with no fax library: the code words come from the tables of the fax
# recommendation (T.4 tables 1, 2 and 5), written out below.
#
# For each file NAME.tif it also writes NAME_plain.tif, the same picture coded without the mode
# (horizontal mode only, which every fax decoder reads), so an independent decoder can vouch for the
# run tables, and pic.txt: the picture meant, one line a row, '1' black, '0' white.
#
#   unc_g4.tif   compression 4, T6Options 2 (uncompressed mode allowed)
#   unc_g3.tif   compression 3, T4Options 3 (two-dimensional, uncompressed mode allowed); the first
#                row one-dimensional, the others two-dimensional behind an end of line and tag bit 0
#   unc_g3_1d.tif  compression 3, T4Options 2: one-dimensional rows, each behind an end of line
import struct

# Terminating codes for runs 0..63: white (T.4 table 1), black (table 2).
WHITE = ('00110101 000111 0111 1000 1011 1100 1110 1111 10011 10100 00111 01000 001000 000011 '
         '110100 110101 101010 101011 0100111 0001100 0001000 0010111 0000011 0000100 0101000 '
         '0101011 0010011 0100100 0011000 00000010 00000011 00011010 00011011 00010010 00010011 '
         '00010100 00010101 00010110 00010111 00101000 00101001 00101010 00101011 00101100 '
         '00101101 00000100 00000101 00001010 00001011 01010010 01010011 01010100 01010101 '
         '00100100 00100101 01011000 01011001 01011010 01011011 01001010 01001011 00110010 '
         '00110011 00110100').split()
BLACK = ('0000110111 010 11 10 011 0011 0010 00011 000101 000100 0000100 0000101 0000111 '
         '00000100 00000111 000011000 0000010111 0000011000 0000001000 00001100111 00001101000 '
         '00001101100 00000110111 00000101000 00000010111 00000011000 000011001010 000011001011 '
         '000011001100 000011001101 000001101000 000001101001 000001101010 000001101011 '
         '000011010010 000011010011 000011010100 000011010101 000011010110 000011010111 '
         '000001101100 000001101101 000011011010 000011011011 000001010100 000001010101 '
         '000001010110 000001010111 000001100100 000001100101 000001010010 000001010011 '
         '000000100100 000000110111 000000111000 000000100111 000000101000 000001011000 '
         '000001011001 000000101011 000000101100 000001011010 000001100110 000001100111').split()
assert len(WHITE) == 64 and len(BLACK) == 64

EOL = '000000000001'
HORIZONTAL = '001'
ENTER_2D = '0000001111'  # extension to uncompressed mode from the two-dimensional coding
ENTER_1D = '000000001111'  # the same from the one-dimensional coding


def run(colour, n):
    assert 0 <= n < 64
    return (BLACK if colour else WHITE)[n]


def runs_from(row, a0, colour):
    """Horizontal mode from a0, whose colour is `colour`, to the row's end."""
    out = ''
    x = a0
    while x < len(row):
        n1 = 0
        while x + n1 < len(row) and row[x + n1] == colour:
            n1 += 1
        n2 = 0
        while x + n1 + n2 < len(row) and row[x + n1 + n2] != colour:
            n2 += 1
        out += HORIZONTAL + run(colour, n1) + run(1 - colour, n2)
        x += n1 + n2
    return out


def literal(pixels):
    """Uncompressed-mode codes for pixels; returns (codes, trailing white count, 0..4)."""
    out = ''
    whites = 0
    for p in pixels:
        if p:
            out += '0' * whites + '1'  # up to four whites, then one black
            whites = 0
        else:
            whites += 1
            if whites == 5:
                out += '000001'  # five whites
                whites = 0
    return out, whites


def exit_code(whites, next_colour):
    # 0 to 4 whites, then the tag bit giving the colour of the run that follows
    return '0' * (6 + whites) + '1' + str(next_colour)


def one_d(row, spans=(), x=0, colour=0):
    """Runs alternating from `colour` at x, with uncompressed spans as in two_d."""
    out = ''
    for start, end in list(spans) + [(len(row), None)]:
        while x < start:
            n = 0
            while x + n < start and row[x + n] == colour:
                n += 1
            out += run(colour, n)
            x += n
            colour = 1 - colour
        if end is None:
            break
        codes, whites = literal(row[start:end])
        out += ENTER_1D + codes + exit_code(whites, row[end])
        x, colour = end, row[end]
    return out


def two_d(row, spans):
    """The row in two-dimensional codes with the uncompressed spans [(start, end), ...]; every span
    ends before the row does, so the exit code and its tag lead into horizontal mode."""
    if not spans:
        return runs_from(row, 0, 0)
    out = ''
    x = 0
    for start, end in spans:
        assert x <= start < end < len(row)
        if start > x:  # ordinary codes up to the span, from a white a0 at the row's start
            out += runs_from(row[:start], x, 0 if x == 0 else row[x])
        out += ENTER_2D
        codes, whites = literal(row[start:end])
        out += codes + exit_code(whites, row[end])
        x = end
    return out + runs_from(row, x, row[x])


W = 40
PICTURE = []
for y in range(14):
    PICTURE.append([1 if ((x * 7 + y * 3) % 11 < 4) != (x == y or x + y == 30) else 0 for x in range(W)])
# rows of one colour, and long literal stretches of either colour
PICTURE[3] = [0] * W
PICTURE[4] = [1] * W
PICTURE[5] = [0] * 3 + [1] * 20 + [0] * 17
PICTURE[6] = [1] * 2 + [0] * 23 + [1] * 15


SPANS = {
    1: [(0, 13)],              # literal from the row's start, then horizontal mode
    2: [(0, 5), (5, 21)],      # two spans in a row, the second right behind the first
    4: [(0, 30)],              # all black: literal blacks, exit to a black run
    5: [(0, 25)],              # five-white codes between blacks, exit after trailing whites
    6: [(0, 2), (2, 31)],      # 23 whites in literal codes
    7: [(0, 39)],              # the exit one pixel before the row's end
    9: [(0, 6), (6, 7), (7, 8)],  # one-pixel spans
    8: [(10, 25)],             # entered after ordinary codes
    11: [(4, 9), (17, 33)],    # twice, with ordinary codes before and between
    12: [(0, 20)],
    13: [(0, 1)],
}


def rows_g4():
    return ''.join(two_d(PICTURE[y], SPANS.get(y, [])) for y in range(len(PICTURE))) + EOL + EOL


def rows_g3(with_spans):
    bits = EOL + '1' + one_d(PICTURE[0])
    for y in range(1, len(PICTURE)):
        bits += EOL + '0' + two_d(PICTURE[y], SPANS.get(y, []) if with_spans else [])
    return bits + EOL


def rows_g3_1d(with_spans):
    return ''.join(EOL + one_d(PICTURE[y], SPANS.get(y, []) if with_spans else []) for y in range(len(PICTURE))) + EOL


def pack(bits):
    bits += '0' * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def tiff(name, data, compression, options_tag, options):
    h = len(PICTURE)
    tags = [(256, 3, W), (257, 3, h), (258, 3, 1), (259, 3, compression), (262, 3, 0),
            (273, 4, 8), (277, 3, 1), (278, 3, h), (279, 4, len(data)), (options_tag, 4, options)]
    tags.sort()
    ifd = struct.pack('<H', len(tags))
    for tag, kind, value in tags:
        ifd += struct.pack('<HHI', tag, kind, 1) + (struct.pack('<HH', value, 0) if kind == 3 else struct.pack('<I', value))
    ifd += struct.pack('<I', 0)
    head = b'II' + struct.pack('<HI', 42, 8 + len(data))
    with open(name, 'wb') as f:
        f.write(head + data + ifd)


tiff('unc_g4.tif', pack(rows_g4()), 4, 293, 2)
tiff('unc_g4_plain.tif', pack(''.join(runs_from(r, 0, 0) for r in PICTURE) + EOL + EOL), 4, 293, 0)
tiff('unc_g3.tif', pack(rows_g3(True)), 3, 292, 3)
tiff('unc_g3_plain.tif', pack(rows_g3(False)), 3, 292, 1)
tiff('unc_g3_1d.tif', pack(rows_g3_1d(True)), 3, 292, 2)
tiff('unc_g3_1d_plain.tif', pack(rows_g3_1d(False)), 3, 292, 0)
with open('pic.txt', 'w') as f:
    f.write(''.join(''.join(str(p) for p in row) + '\n' for row in PICTURE))
