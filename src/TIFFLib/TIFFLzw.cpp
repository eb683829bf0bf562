#include "TIFFLib/TIFFLzw.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "TIFFLib/Tiff.h"

namespace {

constexpr unsigned kClear = 256;
constexpr unsigned kEnd = 257;
constexpr unsigned kFirstFree = 258;
constexpr unsigned kMinWidth = 9;
constexpr unsigned kMaxWidth = 12;
constexpr unsigned kFullAt = 4094;      // the encoder starts afresh once this code is handed out
constexpr uint32_t kCheckGap = 10000;
constexpr unsigned kOutSize = 8192;

}  // namespace

CTIFFLzw::CTIFFLzw() = default;

CTIFFLzw::~CTIFFLzw() { Destroy(); }

void CTIFFLzw::Destroy() {
    std::free(m_out);
    std::free(m_hash);
    std::free(m_table);
    m_out = m_outPos = m_outLimit = nullptr;
    m_hash = nullptr;
    m_table = nullptr;
    m_in = m_inPos = nullptr;
    m_outHeld = 0;
}

// ---------------------------------------------------------------------------------------------
// Encoder

int CTIFFLzw::InitLZWEncode(SImgHeader const&, unsigned rowBytes, CTiff* owner) {
    Destroy();
    m_out = static_cast<uint8_t*>(std::calloc(kOutSize, 1));
    m_hash = static_cast<HashTable*>(std::malloc(sizeof(HashTable)));
    if (!m_out || !m_hash) {
        Destroy();
        return -7;
    }
    ResetEncoderTable();
    m_width = kMinWidth;
    m_maxCode = (1u << kMinWidth) - 1;
    m_freeCode = kFirstFree;
    m_checkpoint = kCheckGap;
    m_ratio = 0;
    m_inCount = 0;
    m_outBits = 0;
    m_pendingBits = 0;
    m_pendingCount = 0;
    m_current = 0xFFFF;
    m_outPos = m_out;
    m_outLimit = m_out + kOutSize - 5;
    m_rowBytes = rowBytes;
    m_owner = owner;
    return 0;
}

void CTIFFLzw::ResetEncoderTable() { std::memset(m_hash->slot, 0xFF, sizeof(m_hash->slot)); }

namespace {

constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;  // no string has byte 255 after code 4095



}  // namespace

bool CTIFFLzw::TIFFFlushData() {
    unsigned const held = static_cast<unsigned>(m_outPos - m_out);
    if (held && (!m_owner || !m_owner->WriteMemory(m_out, held))) return false;
    m_outPos = m_out;
    return true;
}

namespace {

// Appends a code to the pending bits (the low `count` of `bits`; any above them are stale) and
// writes a whole 32-bit word once that many are waiting: one store in place of a loop over
// one or two bytes whose count the processor cannot foresee.
inline void AppendCode(uint64_t& bits, int32_t& count, uint8_t*& op, unsigned code, unsigned width) {
    bits = (bits << width) | code;
    count += static_cast<int32_t>(width);
    if (count >= 32) {
        count -= 32;
        uint32_t const word = __builtin_bswap32(static_cast<uint32_t>(bits >> count));
        std::memcpy(op, &word, 4);
        op += 4;
    }
}

}  // namespace

bool CTIFFLzw::PutCode(unsigned code) {
    AppendCode(m_pendingBits, m_pendingCount, m_outPos, code, m_width);
    m_outBits += m_width;
    return m_outPos <= m_outLimit || TIFFFlushData();
}

// Starts a new table: the clear code goes out in the width in force, then the width drops.
bool CTIFFLzw::ClearBlock() {
    ResetEncoderTable();
    m_ratio = 0;
    m_inCount = 0;
    m_outBits = 0;
    m_freeCode = kFirstFree;
    bool const ok = PutCode(kClear);
    m_width = kMinWidth;
    m_maxCode = (1u << kMinWidth) - 1;
    return ok;
}

int CTIFFLzw::LZWEncode(unsigned char* row) {
    if (!row) return -6;
    if (!m_out) return -7;
    unsigned char const* p = row;
    unsigned char const* const end = row + m_rowBytes;
    if (p == end) return 0;
    if (m_current == 0xFFFF) {
        if (!PutCode(kClear)) return -7;
        m_current = *p++;
        m_inCount = 1;
    }
    // The hot state is kept in locals (output bytes could otherwise alias it) and put back
    // around every rare step that works on the members.
    unsigned ent = m_current;
    uint32_t inCount = m_inCount;
    unsigned freeCode = m_freeCode;
    unsigned maxCode = m_maxCode;
    unsigned width = m_width;
    uint64_t bits = m_pendingBits;
    int32_t count = m_pendingCount;
    uint8_t* op = m_outPos;
    uint32_t outBits = m_outBits;
    uint32_t* const slots = m_hash->slot;
    auto save = [&] {
        m_inCount = inCount;
        m_freeCode = static_cast<uint16_t>(freeCode);
        m_pendingBits = bits;
        m_pendingCount = count;
        m_outPos = op;
        m_outBits = outBits;
    };
    auto load = [&] {
        inCount = m_inCount;
        freeCode = m_freeCode;
        maxCode = m_maxCode;
        width = m_width;
        bits = m_pendingBits;
        count = m_pendingCount;
        op = m_outPos;
        outBits = m_outBits;
    };
    // The step the rare work waits for: a full table, a wider code or a ratio check.
    unsigned limitCode = maxCode + 1 < kFullAt ? maxCode + 1 : kFullAt;
    while (p < end) {
        unsigned const c = *p++;
        ++inCount;
        uint32_t const key = (c << kMaxWidth) + ent;
        // The byte shifted over the prefix code: cheap, since every input byte waits for it;
        // a slot taken by another string sends the search back by a step that depends on
        // where it started, until the string or an empty slot turns up.
        int h = static_cast<int>((c << 6) ^ ent);
        uint32_t slot = slots[h];
        if ((slot >> kMaxWidth) == key) {
            ent = slot & (kTableSize - 1);
            continue;
        }
        if (slot != kEmptySlot) {
            int const step = h == 0 ? 1 : kHashSize - h;
            do {
                h -= step;
                if (h < 0) h += kHashSize;
                slot = slots[h];
            } while (slot != kEmptySlot && (slot >> kMaxWidth) != key);
        }
        if (slot != kEmptySlot) {
            ent = slot & (kTableSize - 1);
            continue;
        }
        AppendCode(bits, count, op, ent, width);
        outBits += width;
        slots[h] = (key << kMaxWidth) | freeCode++;
        ent = c;
        if (freeCode < limitCode && inCount < m_checkpoint && op <= m_outLimit) continue;

        if (op > m_outLimit) {
            save();
            if (!TIFFFlushData()) return -7;
            load();
        }
        if (freeCode == kFullAt) {
            save();
            if (!ClearBlock()) return -7;
            load();
        } else if (freeCode > maxCode) {
            if (width < kMaxWidth) ++width;
            m_width = static_cast<uint16_t>(width);
            maxCode = (1u << width) - 1;
            m_maxCode = static_cast<uint16_t>(maxCode);
        } else if (inCount >= m_checkpoint) {
            m_checkpoint = inCount + kCheckGap;
            uint32_t ratio;
            if (inCount < 0x800000u) {
                ratio = static_cast<uint32_t>((static_cast<uint64_t>(inCount) << 8) / outBits);
            } else {
                uint32_t const scaled = outBits >> 8;
                ratio = scaled == 0 ? 0x7FFFFFFFu : inCount / scaled;
            }
            if (ratio > m_ratio) {
                m_ratio = ratio;
            } else {
                save();
                if (!ClearBlock()) return -7;
                load();
            }
        }
        limitCode = maxCode + 1 < kFullAt ? maxCode + 1 : kFullAt;
    }
    save();
    m_current = static_cast<uint16_t>(ent);
    return 0;
}

int CTIFFLzw::LZWPostEncode() {
    if (!m_out) return -7;
    if (m_outPos > m_outLimit && !TIFFFlushData()) return -7;
    if (m_current != 0xFFFF) {
        if (!PutCode(m_current)) return -7;
        m_current = 0xFFFF;
    }
    if (!PutCode(kEnd)) return -7;
    // The bits still waiting: whole bytes, then the last one filled with zeros.
    while (m_pendingCount >= 8) {
        m_pendingCount -= 8;
        *m_outPos++ = static_cast<uint8_t>(m_pendingBits >> m_pendingCount);
    }
    if (m_pendingCount > 0) {
        *m_outPos++ = static_cast<uint8_t>(m_pendingBits << (8 - m_pendingCount));
    }
    m_pendingCount = 0;
    m_pendingBits = 0;
    return TIFFFlushData() ? 0 : -7;
}

// ---------------------------------------------------------------------------------------------
// Decoder

int CTIFFLzw::InitLZWDecode(SImgHeader const&, unsigned char* data, unsigned length, unsigned rowBytes) {
    if (!data) {
        Destroy();
        return -6;
    }
    if (!m_table) {
        m_table = static_cast<CodeEntry*>(std::calloc(kTableSize, sizeof(CodeEntry)));
        if (!m_table) return -7;
        for (unsigned i = 0; i < 256; ++i) {
            m_table[i].prev = 0;
            m_table[i].length = 1;
            m_table[i].last = m_table[i].first = static_cast<uint8_t>(i);
        }
    }
    std::memset(m_table + kFirstFree, 0, sizeof(CodeEntry) * (kTableSize - kFirstFree));
    m_decWidth = kMinWidth;
    m_decMask = (1u << kMinWidth) - 1;
    m_freeEntry = m_table + kFirstFree;
    m_growPoint = m_table + 510;
    m_prevCode = nullptr;
    m_restart = nullptr;
    m_restartSkip = 0;
    m_decDone = false;
    m_decBits = 0;
    m_decBitCount = 0;
    m_in = m_inPos = data;
    m_inLength = length;
    m_bitsLeft = static_cast<uint64_t>(length) * 8;
    m_rowBytes = rowBytes;
    return 0;
}

namespace {

// Writes bytes [from, from + count) of the string that ends at entry e to dst. Strings are
// linked from their last byte back, so the tail past the wanted part is skipped first.
template <typename Entry>
void EmitString(Entry const* table, Entry const* e, unsigned from, unsigned count, unsigned char* dst) {
    unsigned skip = e->length - (from + count);
    while (skip--) e = table + e->prev;
    unsigned char* q = dst + count;
    while (count--) {
        *--q = e->last;
        e = table + e->prev;
    }
}

}  // namespace

int CTIFFLzw::LZWDecode(unsigned char* out, unsigned length) {
    if (!out) return -7;
    if (!m_table || !m_inPos) return -10;
    unsigned produced = 0;

    if (m_restart) {
        unsigned const left = m_restart->length - m_restartSkip;
        unsigned const n = left < length ? left : length;
        EmitString(m_table, m_restart, m_restartSkip, n, out);
        produced = n;
        m_restartSkip += n;
        if (m_restartSkip >= m_restart->length) m_restart = nullptr;
        if (produced == length) return 0;
    }
    if (m_decDone) return -10;

    // The state lives in locals while decoding: writes through out could otherwise alias it.
    CodeEntry* const table = m_table;
    unsigned char const* in = m_inPos;
    unsigned char const* const inEnd = m_in + m_inLength;
    uint64_t cache = m_decBits;
    int cached = m_decBitCount;
    unsigned width = m_decWidth;
    CodeEntry* freeEntry = m_freeEntry;
    CodeEntry* growPoint = m_growPoint;
    CodeEntry* prev = m_prevCode;
    constexpr unsigned kNowhere = 0xFFFFFFFFu;
    unsigned prevAt = kNowhere;  // where prev's string stands in this call's output
    unsigned reach = 0;          // end of the bytes written, surplus of fixed copies included
    uint32_t const call = ++m_call == 0 ? ++m_call : m_call;

    auto readCode = [&](unsigned bits, unsigned& code) -> bool {
        if (cached < static_cast<int>(bits)) {
            if (inEnd - in >= 8) {
                // top up to at least 56 bits in one go (one whole load: a load of seven bytes
                // would be pieced together through memory)
                uint64_t word;
                std::memcpy(&word, in, 8);
                word = __builtin_bswap64(word);
                int const take = (63 - cached) >> 3;  // 6 or 7 bytes
                cache = (cache << (8 * take)) | (word >> (64 - 8 * take));
                cached += 8 * take;
                in += take;
            } else {
                while (cached < static_cast<int>(bits) && in < inEnd) {
                    cache = (cache << 8) | *in++;
                    cached += 8;
                }
                if (cached < static_cast<int>(bits)) return false;
            }
        }
        cached -= static_cast<int>(bits);
        code = static_cast<unsigned>(cache >> cached) & ((1u << bits) - 1);
        return true;
    };

    while (produced < length) {
        unsigned code;
        if (!readCode(width, code) || code == kEnd) {
            break;
        }
        if (code == kClear) {
            // Several clear codes in a row are harmless: each one starts the table again.
            do {
                freeEntry = table + kFirstFree;
                width = kMinWidth;
                growPoint = table + 510;
                if (!readCode(kMinWidth, code)) {
                    code = kEnd;
                    break;
                }
            } while (code == kClear);
            if (code == kEnd) {
                break;
            }
            if (code >= 256) {
                break;
            }
            prevAt = produced;
            out[produced++] = static_cast<unsigned char>(code);
            prev = table + code;
            continue;
        }
        CodeEntry* const entry = table + code;
        if (entry > freeEntry || (code >= kFirstFree && !prev)) {
            break;
        }
        if (prev) {
            if (freeEntry >= table + kTableSize) {  // the table would overflow
                break;
            }
            CodeEntry* const add = freeEntry;
            add->prev = static_cast<uint16_t>(prev - table);
            add->length = static_cast<uint16_t>(prev->length + 1);
            add->first = prev->first;
            add->last = entry == add ? prev->first : entry->first;
            // prev's bytes were the last ones written, so the new string stands right there
            add->at = prevAt;
            add->call = prevAt == kNowhere ? 0 : call;
            if (++freeEntry > growPoint) {
                if (width < kMaxWidth) {
                    ++width;
                    growPoint = table + (1u << width) - 2;
                } else {
                    growPoint = table + kTableSize;
                }
            }
        }
        prev = entry;
        unsigned const at = produced;
        unsigned const len = entry->length;
        if (len == 1) {
            out[produced++] = entry->last;
            prevAt = at;
            continue;
        }
        if (len == 0) break;
        unsigned const room = length - produced;
        if (len > room) {
            EmitString(table, entry, 0, room, out + produced);
            produced = length;
            m_restart = entry;
            m_restartSkip = room;
            break;
        }
        unsigned char* const dst = out + produced;
        if (entry->call == call) {
            unsigned char const* const src = out + entry->at;
            size_t const distance = static_cast<size_t>(dst - src);
            unsigned const chunks = (len + 15) & ~15u;
            if (distance >= 16 && room >= chunks) {
                // Whole 16-byte pieces, each read before the output reaches it; the bytes past
                // the string are written over next.
                for (unsigned i = 0; i < chunks; i += 16) std::memcpy(dst + i, src + i, 16);
                if (produced + chunks > reach) reach = produced + chunks;
            } else if (distance >= len) {
                std::memcpy(dst, src, len);
            } else {
                for (unsigned i = 0; i < len; ++i) dst[i] = src[i];  // the string repeats itself
            }
        } else {
            unsigned char* q = dst + len;
            CodeEntry const* e = entry;
            do {
                *--q = e->last;
                e = table + e->prev;
            } while (q > dst);
        }
        produced += len;
        prevAt = at;
    }

    // Bits still in the cache count as not yet read from the strip.
    m_bitsLeft = static_cast<uint64_t>(inEnd - in) * 8;
    m_inPos = const_cast<unsigned char*>(in);
    m_decBits = cache;
    m_decBitCount = cached;
    m_decWidth = static_cast<uint16_t>(width);
    m_decMask = static_cast<uint16_t>((1u << width) - 1);
    m_freeEntry = freeEntry;
    m_growPoint = growPoint;
    m_prevCode = prev;
    if (produced == length) return 0;
    // the fixed copies may have written past the last decoded byte: those bytes go back to 0
    if (reach > produced) std::memset(out + produced, 0, reach - produced);
    m_decDone = true;  // the end code, the end of the data or corrupt data came first
    return -10;
}
