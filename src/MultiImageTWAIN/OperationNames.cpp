#include "MultiImageTWAIN/OperationNames.h"

#include <strings.h>

namespace Plugin {

const char* const IdentifierString[IdentifierCount] = {
    "DefaultSourceName", // 0
    "CurrentSourceName", // 1
    "SourceCount", // 2
    "ImageXResolution", // 3
    "ImageYResolution", // 4
    "ImageWidth", // 5
    "ImageLength", // 6
    "ImageBitsPerPixel", // 7
    "ImagePixelType", // 8
    "ImageLayoutFrameLeft", // 9
    "ImageLayoutFrameRight", // 10
    "ImageLayoutFrameTop", // 11
    "ImageLayoutFrameBottom", // 12
    "ImageLayoutDocumentNumber", // 13
    "ImageLayoutPageNumber", // 14
    "ImageLayoutFrameNumber", // 15
    "CapDefaultValue", // 16
    "CapDefaultIndex", // 17
    "ErrorCode", // 18
    "ErrorString", // 19
    "PendingXfers", // 20
    "IfFeederLoaded", // 21
    "DataSourceStatus", // 22
    "Duplex", // 23
    "IfPaperDetectable", // 24
    "IfDeviceOnline", // 25
    "IfUIControllable", // 26
    "HowManyImagesInBuffer", // 27
    "HTTPPostResponseString", // 28
    "BarcodeCount", // 29
    "MouseX", // 30
    "MouseY", // 31
    "BlankImageCurrentStdDev", // 32
    "MagType", // 33
    "MagData", // 34
    "CurrentHWND", // 35
    "BrightnessMinValue", // 36
    "BrightnessMaxValue", // 37
    "BrightnessStepDelta", // 38
    "BrightnessDefaultValue", // 39
    "ContrastMinValue", // 40
    "ContrastMaxValue", // 41
    "ContrastStepDelta", // 42
    "ContrastDefaultValue", // 43
    "HueMinValue", // 44
    "HueMaxValue", // 45
    "HueStepDelta", // 46
    "HueDefaultValue", // 47
    "SaturationMinValue", // 48
    "SaturationMaxValue", // 49
    "SaturationStepDelta", // 50
    "SaturationDefaultValue", // 51
    "SharpnessMinValue", // 52
    "SharpnessMaxValue", // 53
    "SharpnessStepDelta", // 54
    "SharpnessDefaultValue", // 55
    "GammaMinValue", // 56
    "GammaMaxValue", // 57
    "GammaStepDelta", // 58
    "GammaDefaultValue", // 59
    "WhiteBalanceMinValue", // 60
    "WhiteBalanceMaxValue", // 61
    "WhiteBalanceStepDelta", // 62
    "WhiteBalanceDefaultValue", // 63
    "BklightCompMinValue", // 64
    "BklightCompMaxValue", // 65
    "BklightCompStepDelta", // 66
    "BklightCompDefaultValue", // 67
    "GainMinValue", // 68
    "GainMaxValue", // 69
    "GainStepDelta", // 70
    "GainDefaultValue", // 71
    "ColorEnableMinValue", // 72
    "ColorEnableMaxValue", // 73
    "ColorEnableStepDelta", // 74
    "ColorEnableDefaultValue", // 75
    "ZoomForCamMinValue", // 76
    "ZoomForCamMaxValue", // 77
    "ZoomForCamStepDelta", // 78
    "ZoomForCamDefaultValue", // 79
    "FocusMinValue", // 80
    "FocusMaxValue", // 81
    "FocusStepDelta", // 82
    "FocusDefaultValue", // 83
    "ExposureMinValue", // 84
    "ExposureMaxValue", // 85
    "ExposureStepDelta", // 86
    "ExposureDefaultValue", // 87
    "IrisMinValue", // 88
    "IrisMaxValue", // 89
    "IrisStepDelta", // 90
    "IrisDefaultValue", // 91
    "PanMinValue", // 92
    "PanMaxValue", // 93
    "PanStepDelta", // 94
    "PanDefaultValue", // 95
    "TiltMinValue", // 96
    "TiltMaxValue", // 97
    "TiltStepDelta", // 98
    "TiltDefaultValue", // 99
    "RollMinValue", // 100
    "RollMaxValue", // 101
    "RollStepDelta", // 102
    "RollDefaultValue", // 103
    "MediaTypeListCount", // 104
    "MediaType", // 105
    "ResolutionForCamListCount", // 106
    "ResolutionForCam", // 107
    "FrameRateListCount", // 108
    "FrameRate", // 109
    "BarcodeVersion", // 110
    "OCRVersion", // 111
    "OCRLangDataSize", // 112
    "ImagingVersion", // 113
    "Addon", // 114
    "", // 115
    "Manufacturer", // 116
    "ProductFamily", // 117
    "ProductName", // 118
    "VersionInfo", // 119
    "Capability", // 120
    "CapType", // 121
    "CapMinValue", // 122
    "CapMaxValue", // 123
    "CapStepSize", // 124
    "CapCurrentValue", // 125
    "CapCurrentIndex", // 126
    "CapNumItems", // 127
    "CapValue", // 128
    "CapValueString", // 129
    "TransferMode", // 130
    "TIFFCompressionType", // 131
    "JPEGQuality", // 132
    "FTPUserName", // 133
    "FTPPassword", // 134
    "FTPPort", // 135
    "ProxyServer", // 136
    "HTTPUserName", // 137
    "HTTPPassword", // 138
    "HTTPPort", // 139
    "BorderStyle", // 140
    "IfFitWindow", // 141
    "IfDisableSourceAfterAcquire", // 142
    "IfDuplexEnabled", // 143
    "IfFeederEnabled", // 144
    "Brightness", // 145
    "Contrast", // 146
    "BitDepth", // 147
    "PixelType", // 148
    "Unit", // 149
    "PixelFlavor", // 150
    "IfAutoScan", // 151
    "PageSize", // 152
    "Resolution", // 153
    "IfShowIndicator", // 154
    "IfShowUI", // 155
    "IfModalUI", // 156
    "IfTiffMultiPage", // 157
    "IfAutoBright", // 158
    "IfAutoFeed", // 159
    "XferCount", // 160
    "MaxImagesInBuffer", // 161
    "CurrentImageIndexInBuffer", // 162
    "ImageEditorWindowTitle", // 163
    "ImageEditorIfReadonly", // 164
    "ImageEditorIfEnableEnumerator", // 165
    "IfSSL", // 166
    "IfShowCancelDialogWhenImageTransfer", // 167
    "IfCancelTransfer", // 168
    "ImageMargin", // 169
    "MouseShape", // 170
    "PDFTitle", // 171
    "PDFAuthor", // 172
    "PDFSubject", // 173
    "PDFKeywords", // 174
    "PDFCreationDate", // 175
    "PDFModifiedDate", // 176
    "PDFCreator", // 177
    "PDFProducer", // 178
    "MaxUploadImageSize", // 179
    "PDFCompressionType", // 180
    "IfAppendImage", // 181
    "BlankImageMaxStdDev", // 182
    "BlankImageThreshold", // 183
    "Zoom", // 184
    "EnableInteractiveZoom", // 185
    "HttpFieldNameOfUploadedImage", // 186
    "IfPASVMode", // 187
    "VScrollBar", // 188
    "SelectionImageBorderColor", // 189
    "AllowMultiSelect", // 190
    "SelectedImagesCount", // 191
    "BackgroundColor", // 192
    "BackgroundFillColor", // 193
    "IfUseTwainDSM", // 194
    "IfHookMessage", // 195
    "IfShowPrintUI", // 196
    "IfShowFileDialog", // 197
    "FitWindowType", // 198
    "IfScanInThread", // 199
    "LogLevel", // 200
    "AllowPluginAuthentication", // 201
    "IfScanInNewThread", // 202
    "IfAutomaticBorderDetection", // 203
    "IfAutomaticDeskew", // 204
    "IfAutoDiscardBlankpages", // 205
    "CapValueType", // 206
    "InternetSendTimeout", // 207
    "InternetReceiveTimeout", // 208
    "PDFVersion", // 209
    "ImageEditorIfModal", // 210
    "OCRTessDataPath", // 211
    "OCRLanguage", // 212
    "OCRPageSetMode", // 213
    "OCRResultFormat", // 214
    "OCRDllPath", // 215
    "OCRUnicodeFontName", // 216
    "OCRUseDetectedFont", // 217
    "IfShowProgressBar", // 218
    "ImageCaptureDriverType", // 219
    "SupportedDeviceType", // 220
    "IfAutoContrast", // 221
    "Hue", // 222
    "IfAutoHue", // 223
    "Saturation", // 224
    "IfAutoSaturation", // 225
    "Sharpness", // 226
    "IfAutoSharpness", // 227
    "Gamma", // 228
    "IfAutoGamma", // 229
    "WhiteBalance", // 230
    "IfAutoWhiteBalance", // 231
    "BklightComp", // 232
    "IfAutoBklightComp", // 233
    "Gain", // 234
    "IfAutoGain", // 235
    "ColorEnable", // 236
    "IfAutoColorEnable", // 237
    "ZoomForCam", // 238
    "IfAutoZoomForCam", // 239
    "Focus", // 240
    "IfAutoFocus", // 241
    "Exposure", // 242
    "IfAutoExposure", // 243
    "Iris", // 244
    "IfAutoIris", // 245
    "Pan", // 246
    "IfAutoPan", // 247
    "Tilt", // 248
    "IfAutoTilt", // 249
    "Roll", // 250
    "IfAutoRoll", // 251
    "MinFontSizeforAccurateOCR", // 252
    "AsyncMode", // 253
    "MaxInternetTransferThreads", // 254
    "BrokerProcessType", // 255
    "", // 256
    "SelectionRectAspectRatio", // 257
    "IfOpenImageWithGDIPlus", // 258
    "AutoCropMethod", // 259
    "HttpContentTypeFieldValue", // 260
    "IfAllowLocalCache", // 261
    "IfDeleteFileFromTWAINCameraAfterAcquire", // 262
    "BufferMemoryLimit", // 263
    "", // 264
    "AcquireImage", // 265
    "OpenSourceManager", // 266
    "CloseSourceManager", // 267
    "EnableSource", // 268
    "DisableSource", // 269
    "CancelAllPendingTransfers", // 270
    "SelectSource", // 271
    "SelectSourceByIndex", // 272
    "SourceNameItems", // 273
    "OpenSource", // 274
    "CloseSource", // 275
    "CapIfSupported", // 276
    "CapGetCurrent", // 277
    "CapGetDefault", // 278
    "CapGet", // 279
    "CapSet", // 280
    "CapReset", // 281
    "GetCapItems", // 282
    "SetCapItems", // 283
    "GetCapItemsString", // 284
    "SetCapItemsString", // 285
    "CapGetFrameLeft", // 286
    "CapGetFrameRight", // 287
    "CapGetFrameTop", // 288
    "CapGetFrameBottom", // 289
    "CapSetFrame", // 290
    "GetHDIB", // 291
    "CopyToClipboard", // 292
    "CutToClipboard", // 293
    "SaveAsBMP", // 294
    "SaveAsPNG", // 295
    "SaveAllAsMultiPageTIFF", // 296
    "SaveAsTIFF", // 297
    "SaveAsJPEG", // 298
    "SetFileXferInfo", // 299
    "RewindPage", // 300
    "FeedPage", // 301
    "RemoveAllImages", // 302
    "RemoveImage", // 303
    "LoadImage", // 304
    "FTPDownload", // 305
    "FTPUpload", // 306
    "HTTPDownload", // 307
    "HTTPUploadThroughPut", // 308
    "HTTPUploadThroughPost", // 309
    "FTPUploadAllAsMultiPageTIFF", // 310
    "HTTPUploadAllThroughPostAsMultiPageTIFF", // 311
    "HTTPUploadAllThroughPutAsMultiPageTIFF", // 312
    "ShowImageEditor", // 313
    "RotateLeft", // 314
    "RotateRight", // 315
    "Flip", // 316
    "Mirror", // 317
    "Crop", // 318
    "CropToClipboard", // 319
    "GetImageSize", // 320
    "ChangeImageSize", // 321
    "LoadDibFromClipboard", // 322
    "GetDefaultImageLayout", // 323
    "ResetImageLayout", // 324
    "SetImageLayout", // 325
    "GetImageLayout", // 326
    "FTPUploadEx", // 327
    "FTPDownloadEx", // 328
    "HTTPUploadThroughPostEx", // 329
    "HTTPUploadThroughPutEx", // 330
    "HTTPDownloadEx", // 331
    "LoadImageEx", // 332
    "SetHTTPFormField", // 333
    "ClearAllHTTPFormField", // 334
    "SetViewMode", // 335
    "GetViewMode", // 336
    "SaveAsPDF", // 337
    "SaveAllAsPDF", // 338
    "FTPUploadAllAsPDF", // 339
    "HTTPUploadAllThroughPostAsPDF", // 340
    "HTTPUploadAllThroughPutAsPDF", // 341
    "SwitchImage", // 342
    "GetImageSizeWithSpecifiedType", // 343
    "IsBlankImage", // 344
    "Rotate", // 345
    "MoveImage", // 346
    "Print", // 347
    "LoadImageFromBytes", // 348
    "GetSelectedImageIndex", // 349
    "SetSelectedImageIndex", // 350
    "GetSelectedImagesSize", // 351
    "SaveSelectedImagesToBytes", // 352
    "SaveSelectedImagesAsMultiPageTIFF", // 353
    "SaveSelectedImagesAsMultiPagePDF", // 354
    "FTPUploadAsMultiPageTIFF", // 355
    "FTPUploadAsMultiPagePDF", // 356
    "HTTPUploadThroughPostAsMultiPageTIFF", // 357
    "HTTPUploadThroughPostAsMultiPagePDF", // 358
    "HTTPUploadThroughPutAsMultiPageTIFF", // 359
    "HTTPUploadThroughPutAsMultiPagePDF", // 360
    "GetBarcodeText", // 361
    "GetBarcodeInfo", // 362
    "CutFrameToClipboard", // 363
    "Erase", // 364
    "BindSSLCert", // 365
    "BindSSLCertEx", // 366
    "OverlayRectangle", // 367
    "SetCookie", // 368
    "RemoveAllSelectedImages", // 369
    "IsBlankImageEx", // 370
    "SaveSelectedImagesToBase64Binary", // 371
    "LoadImageFromBase64Binary", // 372
    "CapGetHelp", // 373
    "CapGetLabel", // 374
    "CapGetLabels", // 375
    "GetImageBitDepth", // 376
    "GetImageWidth", // 377
    "GetImageHeight", // 378
    "DeleteFile", // 379
    "SetSelectedImageArea", // 380
    "GetSourceNameItems", // 381
    "GetDeviceType", // 382
    "RotateEx", // 383
    "FTPUploadDirectly", // 384
    "HTTPUploadThroughPostDirectly", // 385
    "HTTPUploadThroughPutDirectly", // 386
    "HTTPDownloadDirectly", // 387
    "FTPDownloadDirectly", // 388
    "AddText", // 389
    "CreateTextFont", // 390
    "ReadBarcode", // 391
    "ReadBarcodeEx", // 392
    "ReadBarcodeEx1", // 393
    "ReadBarcodeDirectly", // 394
    "ReadBarcodeDirectlyEx", // 395
    "ReadBarcodeDirectlyEx1", // 396
    "OCR", // 397
    "OCR1", // 398
    "OCREx", // 399
    "OCRDirectly", // 400
    "OCRDirectlyEx", // 401
    "OCRSelectedImages", // 402
    "OCRSelectedImagesEx", // 403
    "SetVideoContainer", // 404
    "DisplayPropertyPage", // 405
    "GetMediaTypeByIndex", // 406
    "SelectMediaTypeByIndex", // 407
    "GetResolutionForCamByIndex", // 408
    "SelectResolutionForCamByIndex", // 409
    "GetFrameRateByIndex", // 410
    "SelectFrameRateByIndex", // 411
    "SetDPI", // 412
    "GetImageXResolution", // 413
    "GetImageYResolution", // 414
    "OCREx1", // 415
    "HTTPDownloadOCRLangData", // 416
    "ShowFileDialog", // 417
    "HTTPDownloadResource", // 418
    "GetSkewAngle", // 419
    "GetSkewAngleEx", // 420
    "GetOCRResultPageSetCount", // 421
    "GetOCRResultPageCount", // 422
    "GetOCRResultLineCount", // 423
    "GetOCRResultWordsCount", // 424
    "GetOCRResultLineRect", // 425
    "GetOCRResultWordsRect", // 426
    "GetOCRResultWordsFontSize", // 427
    "GetOCRResultWordsFontName", // 428
    "GetOCRResultWordsText", // 429
    "GetSourceType", // 430
    "FileExists", // 431
    "HTTPDownloadThroughPost", // 432
    "SetCustomDSData", // 433
    "SetCustomDSDataEx", // 434
    "GetCustomDSData", // 435
    "GetCustomDSDataEx", // 436
    "RegisterEvent", // 437
    "UnregisterEvent", // 438
    "SetDefaultSource", // 439
    "IsBlankImageExpress", // 440
    "ChangeBitDepth", // 441
    "ConvertToGrayScale", // 442
    "HttpDownloadResourceThroughPost", // 443
    "HTTPDownloadOCRLangDataThroughPost", // 444
    "ClearTIFFCustomTag", // 445
    "SetTIFFCustomTag", // 446
    "ShowImageEditorEx", // 447
    "HTTPUploadStreamThroughPost", // 448
    "HTTPDownloadStreamThroughPost", // 449
    "SetImageWidth", // 450
    "AddBarcode", // 451
    "GetFileHash", // 452
    "ConvertPDFToImage", // 453
    "SetOCRParameter", // 454
    "GetAddOnVersion", // 455
    "EnableSourceUI", // 456
    "DownloadAddon", // 457
    "GetWebcamSourceList", // 458
    "SelectWebcam", // 459
    "StopCapture", // 460
    "CaptureImage", // 461
    "GetMediaType", // 462
    "SetMediaType", // 463
    "GetResolution", // 464
    "SetResolution", // 465
    "GetFrameRate", // 466
    "SetFrameRate", // 467
    "GetWebcamVideoPropertySetting", // 468
    "GetWebcamVideoPropertyMoreSetting", // 469
    "SetWebcamVideoPropertySetting", // 470
    "GetWebcamCameraControlSetting", // 471
    "GetWebcamCameraControlMoreSetting", // 472
    "SetWebcamCameraControlPropertySetting", // 473
    "SetVideoRotateMode", // 474
    "SetOpenSourceTimeout", // 475
    "BRVCopyFile", // 476
    "GetFileSize", // 477
    "EncodeAsBase64", // 478
    "BRVDeleteFile", // 479
    "BRVDeleteFolder", // 480
    "TiffPageCount", // 481
    "SplitTiff", // 482
    "MergeTiff", // 483
    "PDFPageCount", // 484
    "SplitPDF", // 485
    "MergePDF", // 486
    "PrintEx", // 487
    "GetFile", // 488
    "FolderExists", // 489
    "SaveAsGIF", // 490
    "SetPDFConvertMode", // 491
    "SetPDFResolution", // 492
    "SetPDFPassword", // 493
    "OCRRecognize", // 494
    "SaveOCRRestult", // 495
    "PDFType", // 496
    "SetOCRLanguage", // 497
    "ScrivoRecognize", // 498
    "LoadFile", // 499
    "SaveFile", // 500
    "EncodeImage", // 501
    "DecodeImage", // 502
    "DeleteFileAndDir", // 503
    "ScanProgress", // 504
    "FreeWebcamInstance", // 505
    "LoadImageFromBytesInProcess", // 506
    "Authenticate", // 507
    "Nothing", // 508
};

const char EVENT_NAME[EventCount][EventNameSize] = {
    "OnPreTransfer",                  // 0
    "OnPostTransfer",                 // 1
    "OnPreAllTransfers",              // 2
    "OnPostAllTransfers",             // 3
    "OnTransferCancelled",            // 4
    "OnTransferError",                // 5
    "OnMouseClick",                   // 6
    "OnMouseMove",                    // 7
    "OnMouseRightClick",              // 8
    "OnMouseDoubleClick",             // 9
    "OnTopImageInTheViewChanged",     // 10
    "OnInternetTransferPercentage",   // 11
    "OnImageAreaSelected",            // 12
    "OnImageAreaDeselected",          // 13
    "OnInternetTransferPercentageEx", // 14
    "OnPostLoad",                     // 15
    "OnGetFilePath",                  // 16
    "OnBitmapChanged",                // 17
    "OnBeforeOperate",                // 18
    "OnAfterOperate",                 // 19
    "OnAfterOperateEx",               // 20
    "OnOperateStatus",                // 21
    "OnSourceUIClose",                // 22
    "OnSourceSelected",               // 23
    "OnBitmapChangedEx",              // 24
    "OnCaptureStart",                 // 25
    "OnCaptureSuccess",               // 26
    "OnCaptureError",                 // 27
    "OnCaptureEnd",                   // 28
};

const char* GetIdentifierName(int identifier)
{
    if (identifier < 0 || identifier >= IdentifierCount)
        return "";
    return IdentifierString[identifier];
}

int FindEventIndex(const char* name)
{
    if (name == nullptr)
        return -1;
    for (int i = 0; i < EventCount; ++i) {
        if (strcasecmp(name, EVENT_NAME[i]) == 0)
            return i;
    }
    return -1;
}

} // namespace Plugin

bool IsImageOpration(Plugin::EnumIdentifier identifier)
{
    using namespace Plugin;
    // ShowFileDialog stands in the list twice; the order is the one the operations were
    // added in and is kept as it is.
    static const int aryImageOperation[] = {
        LoadImage,        SaveAsBMP,           SaveAsJPEG,     SaveAsTIFF,
        SaveAsPNG,        SaveAsPDF,           SaveAsGIF,      ShowFileDialog,
        LoadFile,         SaveFile,            EncodeImage,    DecodeImage,
        DeleteFileAndDir, ReadBarcode,         GetAddOnVersion, CopyToClipboard,
        CutFrameToClipboard, CutToClipboard,   CropToClipboard, LoadDibFromClipboard,
        ShowFileDialog,   BRVCopyFile,         GetFileSize,    EncodeAsBase64,
        BRVDeleteFile,    BRVDeleteFolder,     Print,          TiffPageCount,
        SplitTiff,        MergeTiff,           OCRRecognize,   ScrivoRecognize,
        FileExists,       FolderExists,        PDFPageCount,   SplitPDF,
        MergePDF,         PDFType,             SetOCRLanguage, LoadImageFromBytesInProcess,
    };
    static_assert(sizeof(aryImageOperation) / sizeof(aryImageOperation[0]) == 40);
    for (int value : aryImageOperation) {
        if (value == identifier)
            return true;
    }
    return false;
}

bool IsBufferSaveOperation(int identifier)
{
    using namespace Plugin;
    switch (identifier) {
    case SaveAsBMP:
    case SaveAsPNG:
    case SaveAsTIFF:
    case SaveAsJPEG:
    case SaveAsPDF:
    case SaveAsGIF:
        return true;
    default:
        return false;
    }
}
