#!/usr/bin/python3
"""Writes one large JSON document, runs bench_json (the C++ reader and builder) on it and times
python3's json on the same file, then prints both in MB/s.

Usage: bench_json.py [path of bench_json] [size in MB, default 32]
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import time


def genera(mb):
    rnd = random.Random(17)
    parole = ['riunione', 'verbale', 'Citt\u00e0', 'perch\u00e9', '\u20ac', 'fattura', '"citato"', 'a\\b',
              'riga\nnuova', 'tab\t', 'posta', '\U0001F600']
    messaggi = []
    dim = 0
    i = 0
    while dim < mb * 1_000_000:
        m = {
            'id': i,
            'oggetto': 'Re: ' + ' '.join(rnd.choice(parole) for _ in range(6)),
            'mittente': {'nome': 'Anna Bianchi', 'indirizzo': 'anna%d@esempio.it' % (i % 97)},
            'dimensione': rnd.randrange(100000),
            'punteggio': round(rnd.random() * 100, 3),
            'letto': i % 3 == 0,
            'cartella': None,
            'etichette': ['lavoro', 'urgente'][: i % 3],
            'destinatari': [{'nome': 'Marco', 'indirizzo': 'marco@esempio.it'}] * (i % 4),
            'testo': ' '.join(rnd.choice(parole) for _ in range(40)),
        }
        dim += len(json.dumps(m, ensure_ascii=False).encode('utf-8')) + 1
        messaggi.append(m)
        i += 1
    return json.dumps({'versione': 1, 'messaggi': messaggi}, ensure_ascii=False, separators=(',', ':')).encode('utf-8')


def migliore(f, volte=3):
    best = None
    for _ in range(volte):
        t = time.perf_counter()
        r = f()
        t = time.perf_counter() - t
        best = t if best is None or t < best else best
    return best, r


def main():
    qui = os.path.dirname(os.path.abspath(__file__))
    radice = os.path.abspath(os.path.join(qui, '..', '..', '..'))
    programma = sys.argv[1] if len(sys.argv) > 1 else os.path.join(radice, 'build', 'rel', 'bench', 'foundation', 'base', 'bench_json')
    mb = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    dati = genera(mb)
    with tempfile.NamedTemporaryFile(suffix='.json', delete=False) as f:
        f.write(dati)
        percorso = f.name
    try:
        env = dict(os.environ, VELASTRO_BENCH_JSON=percorso)
        out = subprocess.run([programma, '--benchmark_format=json'], env=env, check=True,
                             stdout=subprocess.PIPE).stdout
        risultati = {b['name'].split('/')[0]: b for b in json.loads(out)['benchmarks']}
        cpp_parse = risultati['BM_JsonParse']['bytes_per_second'] / 1e6
        cpp_build = risultati['BM_JsonBuild']['bytes_per_second'] / 1e6

        t_load, obj = migliore(lambda: json.loads(dati))
        t_dump, testo = migliore(lambda: json.dumps(obj, ensure_ascii=False, separators=(',', ':')).encode('utf-8'))
        print('document: %.1f MB (%s)' % (len(dati) / 1e6, percorso))
        print('%-28s %10s' % ('', 'MB/s'))
        print('%-28s %10.1f' % ('WJsonTool.Parse', cpp_parse))
        print('%-28s %10.1f' % ('python3 json.loads', len(dati) / 1e6 / t_load))
        print('%-28s %10.1f' % ('WJsonBuilder (from tree)', cpp_build))
        print('%-28s %10.1f' % ('python3 json.dumps', len(testo) / 1e6 / t_dump))
    finally:
        os.unlink(percorso)


if __name__ == '__main__':
    main()
