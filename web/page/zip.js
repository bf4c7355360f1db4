// A zip archive written as a stream: each entry's header, then its bytes as
// they come, then a data descriptor with its CRC-32, and the central
// directory at the end. Entries are stored (the bytes are the cipher's, not
// worth compressing), names in UTF-8 and flagged so, and ZIP64 fields
// wherever a size or an offset reaches 4 GiB (zip64_from lowers that bound,
// for tests).
const crc_table = (() => {
    const table = new Uint32Array(8 * 256);
    for (let n = 0; n < 256; ++n) {
        let c = n;
        for (let k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
        table[n] = c;
    }
    for (let n = 0; n < 256; ++n)
        for (let k = 1; k < 8; ++k)
            table[k * 256 + n] = (table[(k - 1) * 256 + n] >>> 8) ^ table[table[(k - 1) * 256 + n] & 0xFF];
    return table;
})();

// Eight bytes a step: a byte a step runs well below the page's other work.
export function crc32(crc, bytes) {
    const t = crc_table;
    let c = ~crc >>> 0;
    let i = 0;
    for (const end = bytes.length - 8; i <= end; i += 8) {
        const a = (c ^ (bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | bytes[i + 3] << 24)) >>> 0;
        c = t[1792 + (a & 0xFF)] ^ t[1536 + ((a >>> 8) & 0xFF)] ^ t[1280 + ((a >>> 16) & 0xFF)] ^ t[1024 + (a >>> 24)]
            ^ t[768 + bytes[i + 4]] ^ t[512 + bytes[i + 5]] ^ t[256 + bytes[i + 6]] ^ t[bytes[i + 7]];
    }
    for (; i < bytes.length; ++i)
        c = t[(c ^ bytes[i]) & 0xFF] ^ (c >>> 8);
    return ~c >>> 0;
}

const max32 = 0xFFFFFFFF;
const flags = 0x0808;  // sizes and CRC in a data descriptor; UTF-8 names
const encoder = new TextEncoder();

// One buffer for every header and record, laid out afresh for each: a new
// one for each of a folder's small files costs about as much as its CRC.
class fields {
    constructor() {
        this.grow(1024);
    }
    grow(size) {
        this.buffer = new Uint8Array(size);
        this.view = new DataView(this.buffer.buffer);
    }
    start(size) {
        if (size > this.buffer.length)
            this.grow(size);
        this.at = 0;
        return this;
    }
    get bytes() { return this.buffer.subarray(0, this.at); }
    u16(v) { this.view.setUint16(this.at, v, true); this.at += 2; return this; }
    u32(v) { this.view.setUint32(this.at, v >>> 0, true); this.at += 4; return this; }
    u64(v) { this.view.setBigUint64(this.at, BigInt(v), true); this.at += 8; return this; }
    raw(b) { this.buffer.set(b, this.at); this.at += b.length; return this; }
}

function dos_time(date) {
    if (date.getFullYear() < 1980)
        return [0, (1 << 5) | 1];
    return [(date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1),
            ((date.getFullYear() - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate()];
}

export class zip_writer {
    // emit(bytes, spare) takes each piece of the archive in order (spare as
    // data() was given it); bytes are the writer's again once it returns.
    constructor(emit, { zip64_from = max32 } = {}) {
        this.emit = emit;
        this.fields = new fields();
        this.zip64_from = zip64_from;
        this.offset = 0;
        this.entries = [];
        this.current = null;
    }

    put(bytes, spare) {
        this.offset += bytes.length;
        this.emit(bytes, spare);
    }

    // size: the entry's length, known before its bytes.
    begin(name, size, modified = new Date()) {
        const entry = { name: encoder.encode(name), size, offset: this.offset, crc: 0, written: 0,
                        zip64: size >= this.zip64_from, time: dos_time(modified) };
        const extra = entry.zip64 ? 20 : 0;
        const header = this.fields.start(30 + entry.name.length + extra)
            .u32(0x04034b50).u16(entry.zip64 ? 45 : 20).u16(flags).u16(0).u16(entry.time[0]).u16(entry.time[1])
            .u32(0).u32(entry.zip64 ? max32 : size).u32(entry.zip64 ? max32 : size)
            .u16(entry.name.length).u16(extra).raw(entry.name);
        if (entry.zip64)
            header.u16(1).u16(16).u64(size).u64(size);
        this.current = entry;
        this.put(header.bytes);
    }

    // spare: a buffer of bytes's length the writer may keep in place of a copy.
    data(bytes, spare) {
        const entry = this.current;
        entry.crc = crc32(entry.crc, bytes);
        entry.written += bytes.length;
        this.put(bytes, spare);
    }

    end() {
        const entry = this.current;
        if (entry.written !== entry.size)
            throw new Error(`zip entry of ${entry.size} bytes given ${entry.written}`);
        const descriptor = this.fields.start(entry.zip64 ? 24 : 16).u32(0x08074b50).u32(entry.crc);
        if (entry.zip64)
            descriptor.u64(entry.size).u64(entry.size);
        else
            descriptor.u32(entry.size).u32(entry.size);
        this.put(descriptor.bytes);
        this.entries.push(entry);
        this.current = null;
    }

    finish() {
        const start = this.offset;
        for (const entry of this.entries) {
            const big_size = entry.size >= this.zip64_from;
            const big_offset = entry.offset >= this.zip64_from;
            const extra = (big_size ? 16 : 0) + (big_offset ? 8 : 0);
            const header = this.fields.start(46 + entry.name.length + (extra ? 4 + extra : 0))
                .u32(0x02014b50).u16((3 << 8) | 45).u16(big_size || big_offset ? 45 : 20).u16(flags).u16(0)
                .u16(entry.time[0]).u16(entry.time[1]).u32(entry.crc)
                .u32(big_size ? max32 : entry.size).u32(big_size ? max32 : entry.size)
                .u16(entry.name.length).u16(extra ? 4 + extra : 0).u16(0).u16(0).u16(0)
                .u32(0o100644 << 16).u32(big_offset ? max32 : entry.offset).raw(entry.name);
            if (extra) {
                header.u16(1).u16(extra);
                if (big_size)
                    header.u64(entry.size).u64(entry.size);
                if (big_offset)
                    header.u64(entry.offset);
            }
            this.put(header.bytes);
        }
        const size = this.offset - start;
        const count = this.entries.length;
        const zip64 = count >= 0xFFFF || size >= this.zip64_from || start >= this.zip64_from;
        if (zip64) {
            const record = this.offset;
            this.put(this.fields.start(56).u32(0x06064b50).u64(44).u16((3 << 8) | 45).u16(45).u32(0).u32(0)
                .u64(count).u64(count).u64(size).u64(start).bytes);
            this.put(this.fields.start(20).u32(0x07064b50).u32(0).u64(record).u32(1).bytes);
        }
        this.put(this.fields.start(22).u32(0x06054b50).u16(0).u16(0)
            .u16(zip64 ? 0xFFFF : count).u16(zip64 ? 0xFFFF : count)
            .u32(zip64 ? max32 : size).u32(zip64 ? max32 : start).u16(0).bytes);
    }
}
