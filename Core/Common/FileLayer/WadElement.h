#pragma once
// WadElement: one entry of a package: its record in the table, its data and
// the save side that package writers use.
//
// An element is shared through SharedPointer<WadElement> (a plain class,
// without the SharedObject block). Its state:
//   0 no entry, 1 entry known without data, 2 data present but zero-filled
//   (a compressed element the side file does not vouch for), 3 packed for
//   saving, 4 data present.
// Data, when present, are a malloc buffer of size bytes with one 0 byte
// behind them, owned by the element until FreeData or its destruction.
//
// Threads: LoadData may be called by several threads at once; its own lock
// makes one of them read and the others find the data present. Everything
// else (the entry fields, the save side, FreeData) belongs to one thread at a
// time.
//
// Outside input: entries come from downloaded files. A data range beyond the
// file's end, and a compressed element claiming more bytes than its stored
// bytes can inflate to, are refused before anything is allocated.

#include <cstdint>
#include <mutex>
#include <string>

class FileAbstract;

class WadElement {
public:
    enum State : int32_t {
        kNoEntry = 0,
        kEntry = 1,
        kZeroFilled = 2,
        kPacked = 3,
        kLoaded = 4,
    };
    // The largest size and stored size an entry may have (256 MiB).
    static constexpr int32_t kMaxSize = 0x10000000;
    // The bytes of an entry before its name.
    static constexpr uint32_t kEntryFixedSize = 21;
    // The longest name, counting its 0 byte.
    static constexpr uint32_t kMaxNameLength = 256;

    WadElement() = default;
    // An entry about to be written (state 1).
    WadElement(const std::string& name, int32_t size, bool compressed);
    // An entry with its data (state 4); takes ownership of the malloc buffer
    // `data` of `size` bytes.
    WadElement(const std::string& name, uint8_t* data, int32_t size, bool compressed);
    virtual ~WadElement();
    WadElement(const WadElement&) = delete;
    WadElement& operator=(const WadElement&) = delete;

    // Reads one entry at the file's position (any version from 1 up).
    bool LoadEntry(FileAbstract& file, uint32_t version);
    // Writes this entry at the file's position.
    bool SaveEntry(FileAbstract& file, uint32_t version);

    // The stored bytes in a new malloc buffer (a 0 byte behind them).
    bool ReadPackedData(FileAbstract& file, uint8_t** buffer, int32_t* size);
    // Makes the usable data present (state 4, or 2 for a compressed element
    // that is not current).
    bool LoadData(FileAbstract& file);

    // Compresses the data for saving (state 3); an uncompressed element
    // needs nothing.
    bool PrepareForSaveData(int compressionType);
    // Writes the stored bytes at the data offset and sets the CRC.
    bool CommitSaveData(FileAbstract& file, uint32_t* written);
    bool SaveData(FileAbstract& file, int compressionType, uint32_t* written);

    // Takes a disk file's bytes as the data (state 4, current).
    bool Import(const char* path);
    // Writes the data to a disk file that then holds exactly those bytes,
    // creating its folders.
    bool Export(const char* path);

    // Takes a malloc buffer of stored bytes read from another package (see
    // ReadPackedData) as this element's stored data: the packed data of a
    // compressed element (state 3), else its data (state 4).
    void TakeStoredBytes(uint8_t* buffer, int32_t size);
    // Frees the data; a state above 1 goes back to 1.
    void FreeData();
    // Frees the data alone, keeping the state and any packed data (a writer
    // drops the uncompressed copy once the packed one exists).
    void FreeUncompressedData();
    // Hands the data buffer (size bytes and the 0 behind them) to the caller,
    // who frees it; the element keeps only its entry (state 1). Null when no
    // data are present. Serialised with LoadData.
    uint8_t* TakeData();

    const std::string& GetName() const { return m_name; }
    const uint8_t* GetData() const { return m_data; }
    uint8_t* GetData() { return m_data; }
    int32_t GetSize() const { return m_size; }
    int32_t GetStoredSize() const { return m_storedSize; }
    uint32_t GetCrc() const { return m_crc; }
    int32_t GetDataOffset() const { return m_dataOffset; }
    void SetDataOffset(int32_t offset) { m_dataOffset = offset; }
    int32_t GetState() const { return m_state; }
    bool IsCompressed() const { return m_compressed != 0; }
    bool IsNotCurrent() const { return m_notCurrent != 0; }
    void SetNotCurrent(bool notCurrent) { m_notCurrent = notCurrent ? 1 : 0; }

private:
    bool LoadDataLocked(FileAbstract& file);

    std::string m_name;
    uint8_t* m_data = nullptr;
    int32_t m_size = -1;
    uint8_t* m_packed = nullptr;
    int32_t m_storedSize = -1;
    uint32_t m_crc = 0;
    int32_t m_dataOffset = -1;
    int32_t m_state = kNoEntry;
    uint8_t m_compressed = 0;
    uint8_t m_notCurrent = 0;
    std::mutex m_loadLock;
};

// True for a name that may become a path below a folder: not empty, no
// leading '/', no '\\', no ':', no ".." component.
bool IsSafeRelativeName(const std::string& name);
