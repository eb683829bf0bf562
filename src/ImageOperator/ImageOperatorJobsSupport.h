// What the image jobs share: the job record's set-up, the runner that lets a one-image save
// bypass the busy flag, the compression checks made before anything is written, and a file
// written beside its target and renamed over it only when whole.
#pragma once

#include <string>

#include "ImageOperator/ImageOperator.h"

namespace jobs {

constexpr long kGeneralFailure = 1;
constexpr long kNoMemory = 2;
constexpr long kOutOfRange = 10;
constexpr long kWriteError = 22;
constexpr long kInvalidValue = -1034;
constexpr long kCodecNotMade = -1090;
constexpr long kTIFFFormat = -1081;
constexpr long kPDFFormat = -1200;
constexpr long kJPEGInput = -1073;
constexpr long kRasteriser = -1119;
constexpr unsigned kPathField = 1024;

// A zeroed job with its kind, name, routine and identifier.
void InitJob(CImageOperator::SImageThreadData& job, CImageOperator* engine, bool encode, bool toFile,
             const char* name, int (*routine)(void*), Plugin::EnumIdentifier identifier);

// More than one image, or the single index -1 (all images), runs under the busy flag with the
// notifications; a save of one named image calls the routine itself.
bool RunSave(CImageOperator& engine, CImageOperator::SImageThreadData& job);

// The save steps' path: copied whole into a field (a longer path is refused with -1034, since
// a cut one names another file), offered to the save panel unless it is a buffer temporary
// file, its folders made.
bool PrepareSavePath(CImageOperator& engine, const char* path, short type, char (&buffer)[kPathField]);

// TIFF compressions 2, 3, 4 and PackBits need 1-bit images (-1081); PDF types 1, 2 and 4 need
// 1-bit (-1200) and type 5 (JPEG) 8- or 24-bit images (-1073). Images that are not there are
// passed over; the check leaves the engine's code 0 when every image fits.
bool CheckTIFFCompression(CImageOperator& engine, const short* indexes, short count, int compression);
bool CheckPDFCompression(CImageOperator& engine, const short* indexes, short count, int type);

// A page handler of the operator subscribed to a codec's or an add-on's page event for a scope.
class CPageSubscription {
public:
    using Event = events::event2_base<const void*, unsigned int>;
    using Handler = void (CImageOperator::*)(const void*, unsigned);
    CPageSubscription(Event& event, CImageOperator* engine, Handler handler)
        : m_Event(event), m_Delegate(engine, handler) {
        m_Event += m_Delegate;
    }
    ~CPageSubscription() { m_Event -= m_Delegate; }
    CPageSubscription(const CPageSubscription&) = delete;
    CPageSubscription& operator=(const CPageSubscription&) = delete;

private:
    Event& m_Event;
    events::delegate2<CImageOperator, CImageOperator, const void*, unsigned int> m_Delegate;
};

// A new file made beside its target under a name of its own. Committing renames it over the
// target; until then the target stays as it was, and a file never committed is removed.
class CFileBeside {
public:
    explicit CFileBeside(const char* target);
    ~CFileBeside();
    CFileBeside(const CFileBeside&) = delete;
    CFileBeside& operator=(const CFileBeside&) = delete;

    // Claims the name as an empty file; with keepTarget it first holds a copy of the target's
    // bytes (a missing target leaves it empty), so that pages can be added to them.
    bool Create(bool keepTarget);
    const char* Path() const { return m_sPath.c_str(); }
    bool Commit();

private:
    std::string m_sTarget;
    std::string m_sPath;
    bool m_bCreated = false;
    bool m_bHadTarget = false;
    unsigned m_nTargetMode = 0;
};

}  // namespace jobs
