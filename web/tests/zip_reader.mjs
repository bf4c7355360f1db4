// Reads back the zips the page writes, for its tests and its benchmark.
// The entries of a stored zip archive, [name, bytes] in order, from its
// central directory (ZIP64 fields included).
export function read_zip(buffer) {
    const view = new DataView(buffer.buffer, buffer.byteOffset, buffer.byteLength);
    let end = buffer.length - 22;
    while (view.getUint32(end, true) !== 0x06054b50)
        --end;
    let count = view.getUint16(end + 10, true);
    let at = view.getUint32(end + 16, true);
    if (at === 0xFFFFFFFF) {
        const record = Number(view.getBigUint64(end - 20 + 8, true));
        count = Number(view.getBigUint64(record + 32, true));
        at = Number(view.getBigUint64(record + 48, true));
    }
    const entries = [];
    for (let i = 0; i < count; ++i) {
        let size = view.getUint32(at + 24, true);
        let offset = view.getUint32(at + 42, true);
        const name_length = view.getUint16(at + 28, true);
        const extra_length = view.getUint16(at + 30, true);
        const name = buffer.subarray(at + 46, at + 46 + name_length).toString('utf8');
        let x = at + 46 + name_length;
        if (extra_length && view.getUint16(x, true) === 1) {
            x += 4;
            if (size === 0xFFFFFFFF) {
                size = Number(view.getBigUint64(x, true));
                x += 16;
            }
            if (offset === 0xFFFFFFFF)
                offset = Number(view.getBigUint64(x, true));
        }
        const data = offset + 30 + view.getUint16(offset + 26, true) + view.getUint16(offset + 28, true);
        entries.push([name, buffer.subarray(data, data + size)]);
        at += 46 + name_length + extra_length + view.getUint16(at + 32, true);
    }
    return entries;
}
