// Puts the second scanner back end behind the TWAIN session: the session's scanner object for
// an engine whose device type is not TWAIN, and the engine as the back end's owner.
#pragma once

#include "platform/scanner/ScannerDevice.h"

class CTwainBase;
class NSMacScanner;

// Installs the factory through which the session makes an engine's back end. Making the
// process's scanner browser installs it too.
void InstallMacScannerBackEnd();

// The page preparer that back ends made from now on give their scans (see
// NSMacScanner::setPagePreparer); null gives none.
void SetMacScannerPagePreparer(kv::scanner::PagePreparer preparer);

// The back end behind an engine's scanner object, or null when the object is another one.
NSMacScanner* MacScannerOf(CTwainBase* engine);
