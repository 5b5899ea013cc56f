#include "update/signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace qv::update {

// The publisher signs the published version text followed by the executable's bytes with its
// Ed25519 key and puts the 64-byte signature beside the executable as "<name>.sig". Binding
// the version into the signature keeps an older signed executable from being served under a
// newer version number.
//
// Pure Ed25519 has no streaming form: the message must lie in memory as one piece. The file is
// mapped read-only right behind a page that holds the version text, so the message is
// contiguous without copying the executable onto the heap; its pages stay the page cache's,
// which the kernel can drop again, however large the file.
bool VerifySignedFile(const std::string& publicKeyPem, const std::string& filePath,
                      const std::string& signature, const std::string& versionText) {
    const std::string& pem = publicKeyPem;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    if (!bio) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return false;

    const int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    const size_t fileBytes = static_cast<size_t>(st.st_size);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t head = (versionText.size() / page + 1) * page;  // room for the text, page-aligned
    void* area =
        ::mmap(nullptr, head + fileBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bool mapped = area != MAP_FAILED;
    char* base = static_cast<char*>(area);
    if (mapped && fileBytes > 0)
        mapped = ::mmap(base + head, fileBytes, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) != MAP_FAILED;
    ::close(fd);
    bool ok = false;
    if (mapped) {
        char* message = base + head - versionText.size();
        std::memcpy(message, versionText.data(), versionText.size());
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
             EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                              signature.size(), reinterpret_cast<const unsigned char*>(message),
                              versionText.size() + fileBytes) == 1;
    }
    if (area != MAP_FAILED) ::munmap(area, head + fileBytes);
    return ok;
}

}  // namespace qv::update
