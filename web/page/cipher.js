// Loads one of the cipher modules (xlat_simd.wasm, or xlat_compact.wasm where
// the engine has no wasm SIMD) from its bytes, in a page, a worker or node.
export const module_names = { simd: 'xlat_simd.wasm', compact: 'xlat_compact.wasm' };

export function pick_module(simd_bytes) {
    return WebAssembly.validate(simd_bytes) ? 'simd' : 'compact';
}

export async function load_cipher(bytes) {
    const { instance } = await WebAssembly.instantiate(bytes, {});
    const x = instance.exports;
    // Its memory does not grow, so one view serves the run (made afresh if
    // it ever did, which leaves the old one empty).
    let view = new Uint8Array(x.memory.buffer);
    const memory = () => (view.byteLength === 0 ? (view = new Uint8Array(x.memory.buffer)) : view);
    return {
        simd: x.xlat_simd() === 1,
        piece_size: x.xlat_piece_size(),
        // The piece the module translates, in its memory.
        piece: (length) => memory().subarray(x.xlat_piece(), x.xlat_piece() + length),
        start_run(key_bytes) {
            memory().set(key_bytes, x.xlat_key());
            x.xlat_start_run();
        },
        start_file: () => x.xlat_start_file(),
        translate: (length) => x.xlat_translate(length),
        forget: () => x.xlat_forget(),
        memory,
    };
}
