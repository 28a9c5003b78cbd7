// The patcher's outside input from the fuzzer's bytes: the package list file
// of the batch patcher, and a patch server reply decoded and handed to its
// handler (MSG_LATEST_FILE_LIST_V2 while waiting for the list,
// MSG_NEXT_VERSION while waiting for a version), with the transitions it
// posts run. The first byte chooses the flags of the list load and the
// state; the rest is the file and the message.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Core/Common/MessageManager/fuzz/MessageFuzzSupport.h"
#include "Launcher/Patching/BatchPatcher.h"
#include "Platform/QVCommon/libKal/QVThread.h"

namespace {

class FuzzPatcher : public Patcher {
public:
    using Patcher::AppProcessMessage;
    using Patcher::ProcessTransition;
    using Patcher::SetFolders;
};

char g_folder[] = "/tmp/qv_patcher_replies_fuzz.XXXXXX";

void RemoveFolder() { std::filesystem::remove_all(g_folder); }

struct Setup {
    Setup() {
        msgfuzz::Quiet();
        if (mkdtemp(g_folder) == nullptr) std::abort();
        std::atexit(RemoveFolder);
        catalogue = new MessageManager();  // the process's, as the patcher reads it
        for (const char* module : {"BaseMessages", "ExtendedBaseMessages", "PatchMessages"}) {
            std::ifstream in(std::string(QV_MESSAGE_MODULES) + "/" + module + ".xml", std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            const std::string text = bytes.str();
            if (!catalogue->LoadMessageModuleFromMemory(module, text.data(), text.size())) std::abort();
        }
        patcher = new FuzzPatcher;
        patcher->SetFolders(std::string(g_folder) + "/", g_folder);
        patcher->SetLocale("en-US");
        batch = new BatchPatcher;
    }
    MessageManager* catalogue = nullptr;
    FuzzPatcher* patcher = nullptr;
    BatchPatcher* batch = nullptr;
};

Setup& Once() {
    static Setup* setup = new Setup;
    return *setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& setup = Once();
    const uint8_t flags = size > 0 ? data[0] : 0;
    const uint8_t* body = size > 0 ? data + 1 : data;
    const size_t length = size > 0 ? size - 1 : 0;

    const std::string listPath = std::string(g_folder) + "/packages.txt";
    {
        std::ofstream out(listPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(body), static_cast<std::streamsize>(length));
    }
    setup.batch->Reset();
    setup.batch->LoadPackagesFromFile(listPath, (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0);

    const uint32_t state = (flags & 8) != 0 ? Patcher::PS_WaitNextVersion : Patcher::PS_WaitFileList;
    setup.patcher->ProcessTransition(Patcher::Transition{0, state});
    CountedRef<MsgBuffer> message(new MsgBuffer(static_cast<uint32_t>(length)));
    if (length != 0) message->Write(body, static_cast<uint32_t>(length));
    message->Commit();
    setup.patcher->AppProcessMessage(message);
    for (int i = 0; i < 4; ++i) QVThread::Current()->RunOnce(false, false);
    setup.patcher->Clear();
    for (const auto& entry : std::filesystem::directory_iterator(g_folder)) std::filesystem::remove_all(entry.path());
    return 0;
}
