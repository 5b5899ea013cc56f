// quorvane: the window that puts FAT32 file systems on disks and disk images.
#include "ui/quorvaneapp.h"

int main(int argc, char** argv) {
    qv::CQuorvaneApp theApp;
    return theApp.InitInstance(argc, argv);
}
