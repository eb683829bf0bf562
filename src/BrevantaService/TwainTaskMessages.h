// The dispatcher's message texts with the codes they go with, and the product text that some
// replies carry. Pages compare these texts, so they stay exactly as they are.
#pragma once

inline constexpr const char* BRV_FunNotFoundStr = "Function not found";
inline constexpr const char* BRV_InvalidParameterTypeStr = "Invalid parameter type.";
inline constexpr const char* BRV_InvalidParameterCountStr = "Invalid parameter count.";
inline constexpr const char* BRV_InvalidBrowserStr =
    "Unsupported browser client. Please try Arvo Brevanta plugin edition for chrome in Chrome!";
inline constexpr const char* BRV_CommandExceptionStr = "Command parse failed.";
inline constexpr const char* BRV_InCompatibleStr =
    "The JavaScript code on this website is outdated and no longer works with the scanning service (Kovrane "
    "Service) installed on your computer.";
inline constexpr const char* BRV_OriginRefusedStr =
    "The supplied origin is not for the specified client. Current request is therefore not allowed access.";
inline constexpr const char* EMPTY_STRING = "";

inline constexpr const char* BRV_ProductText = "Arvo Brevanta 13.2";

// The page-script versions this service still serves, each followed by ";".
inline constexpr const char* BRV_SupportedVersions = "10.0.1;12.0.0;";

enum EnumDispatchError {
    BRV_ERR_FUNCTION_NOT_FOUND = -2200,
    BRV_ERR_INVALID_PARAMETER_TYPE = -2201,
    BRV_ERR_INVALID_PARAMETER_COUNT = -2202,
    BRV_ERR_INVALID_BROWSER = -2205,
    BRV_ERR_COMMAND_EXCEPTION = -2206,
    BRV_ERR_INCOMPATIBLE = -2207,
    BRV_ERR_ORIGIN_REFUSED = -2210,
};
