// The engine level above the image operator: single-call access to one-value capabilities for
// the property commands, and a probe of what kind of device the open source is.
#pragma once

#include <cstdint>

#include "ImageOperator/ImageOperator.h"

class CTwainOperateWrapper : public CImageOperator {
public:
    explicit CTwainOperateWrapper(signed char showProgressBar);

    // Reads the capability from the source and gives its current value whatever the container;
    // false (value untouched) when it cannot be named or read.
    bool GetCapablibilityOneValue(unsigned short capability, double* value);
    // Sends the value as a one-value container.
    bool SetCapablibilityOneValue(unsigned short capability, double value);

    bool GetXferCount(short* count);
    bool SetXferCount(short count);
    bool GetPixelType(short* type);
    bool SetPixelType(short type);
    bool GetUnit(short* unit);
    bool SetUnit(short unit);
    bool GetIfFeederEnabled(bool* on);
    bool SetIfFeederEnabled(bool on);
    bool GetIfFeederLoaded(bool* loaded);
    bool GetIfAutoFeed(bool* on);
    bool SetIfAutoFeed(bool on);
    bool FeedPage();
    bool RewindPage();
    bool GetIfShowIndicator(bool* on);
    bool SetIfShowIndicator(bool on);
    bool GetIfPaperDetectable(bool* detectable);
    bool GetIfUIControllable(bool* controllable);
    bool GetIfDeviceOnline(bool* online);
    bool GetIfAutoScan(bool* on);
    bool SetIfAutoScan(bool on);
    bool GetDuplex(long* duplex);
    bool GetIfDuplexEnabled(bool* on);
    bool SetIfDuplexEnabled(bool on);
    bool GetIfAutoBright(bool* on);
    bool SetIfAutoBright(bool on);
    bool GetBrightness(float* brightness);
    bool SetBrightness(float brightness);
    bool GetContrast(float* contrast);
    bool SetContrast(float contrast);
    bool GetResolution(float* resolution);
    // X first; Y only when X took it. The answer is Y's.
    bool SetResolution(float resolution);
    bool GetPixelFlavor(short* flavor);
    bool SetPixelFlavor(short flavor);
    bool GetPageSize(short* size);
    bool SetPageSize(short size);
    bool GetBitDepth(short* depth);
    bool SetBitDepth(short depth);
    bool GetIfAutoDiscardBlankpages(bool* on);
    bool SetIfAutoDiscardBlankpages(bool on);
    bool GetIfAutomaticBorderDetection(bool* on);
    bool SetIfAutomaticBorderDetection(bool on);
    bool GetIfAutomaticDeskew(bool* on);
    bool SetIfAutomaticDeskew(bool on);

    // 1 camera; 2 flatbed; 3 and 5 a feeder that can be switched on and off (with and without
    // CAP_AUTOFEED); 4 and 6 a feeder that cannot be switched off (likewise). What the probe
    // changes on the source is put back.
    int GetDeviceType();

private:
    bool GetBool(unsigned short capability, bool* out);
    bool GetShort(unsigned short capability, short* out);
    bool GetFloat(unsigned short capability, float* out);
};
