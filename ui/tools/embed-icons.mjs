// Writes the C++ source that embeds the interface's line icons: the key → glyph table of
// kit/icon-keys.txt and one SVG <symbol> per glyph, taken from the icon package's files.
//
//   node embed-icons.mjs <icon-keys.txt> <package icons folder> <output .cpp>
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [keysFile, iconsDir, outFile] = process.argv.slice(2);
if (!outFile) {
  console.error('usage: embed-icons.mjs <icon-keys.txt> <icons folder> <output.cpp>');
  process.exit(2);
}

const pairs = [];
let fallback = null;
for (const raw of readFileSync(keysFile, 'utf8').split('\n')) {
  const line = raw.trim();
  if (!line || line.startsWith('#')) continue;
  const [key, glyph, extra] = line.split(/\s+/);
  if (!glyph || extra !== undefined || !/^[a-z0-9-]+$/.test(glyph)) {
    throw new Error(`bad line in ${keysFile}: ${line}`);
  }
  if (key === '*') fallback = glyph;
  else pairs.push([key, glyph]);
}
if (!fallback) throw new Error(`${keysFile} names no fallback glyph (a line "* glyph")`);

const glyphs = [...new Set([...pairs.map(([, g]) => g), fallback])].sort();
const symbols = glyphs.map((glyph) => {
  const svg = readFileSync(join(iconsDir, `${glyph}.svg`), 'utf8');
  const body = svg.match(/<svg\b[^>]*>([\s\S]*?)<\/svg>/);
  const viewBox = svg.match(/viewBox="([^"]+)"/);
  if (!body || !viewBox) throw new Error(`${glyph}.svg is not an SVG file as expected`);
  // Drawing attributes (fill, stroke, caps, joins) are left to the element that uses the
  // symbol, so that one symbol serves every size and stroke width.
  const inner = body[1].replace(/\s*\n\s*/g, '').replace(/\s+\/>/g, '/>');
  if (/<script|on\w+=|href=/i.test(inner)) throw new Error(`${glyph}.svg holds more than shapes`);
  return `<symbol id="kl-glyph-${glyph}" viewBox="${viewBox[1]}">${inner}</symbol>`;
});

const cxxString = (s) => JSON.stringify(s);
let out = '';
out += '// Generated at build time by ui/tools/embed-icons.mjs from ui/kit/icon-keys.txt.\n';
out += '#include "ui/kit/icons.h"\n\n';
out += 'namespace kl::ui::kit::generated {\n\n';
out += 'extern const IconGlyph kIconGlyphs[] = {\n';
for (const [key, glyph] of pairs) out += `    {${cxxString(key)}, ${cxxString(glyph)}},\n`;
out += '};\n';
out += `extern const std::size_t kIconGlyphCount = ${pairs.length};\n`;
out += `extern const char kFallbackGlyph[] = ${cxxString(fallback)};\n`;
out += 'extern const char kIconSymbols[] =\n';
for (const s of symbols) out += `    ${cxxString(s)}\n`;
out += '    "";\n\n';
out += '}  // namespace kl::ui::kit::generated\n';
writeFileSync(outFile, out);
