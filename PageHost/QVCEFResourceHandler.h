#pragma once
// The resource-bundle handler: "__" for every localized text, the engine's
// own data resources. (Chromium's texts cannot be replaced here, so the
// engine never asks it.)

#include "Platform/BrowserEngine/CefHandlers.h"

class QVCEFResourceHandler : public CefResourceBundleHandler {
public:
    bool GetLocalizedString(int /*stringId*/, CefString& text) override {
        text = CefString(L"__");
        return true;
    }
    bool GetDataResource(int /*resourceId*/, void*& /*data*/, size_t& /*size*/) override { return false; }
};
